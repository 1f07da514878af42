/*
 * Diverts std::cout into a string buffer while a LogCapture lives and answers questions about the
 * text gathered. Each question goes through the whole text again: LogLines strips the log
 * prefixes, LinesStartingWith filters the result, and the member functions build on these two.
 * Nested captures must end in reverse order, because each puts back the buffer it found.
 */
#include "rdgtest/LogCapture.h"

#include <algorithm>
#include <iostream>

namespace rdgtest {

std::vector<std::string> LogLines(const std::string& text) {
  static const std::string kMarker = "RZ4    lmnx ";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t marker = line.find(kMarker);
    // Both signs are needed, so a line that merely quotes the marker stays whole.
    const bool logLine = line.compare(0, 4, "  0.") == 0 && marker != std::string::npos;
    lines.push_back(logLine ? line.substr(marker + kMarker.size()) : line);
  }
  return lines;
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& prefixes) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    for (const auto& prefix : prefixes) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        kept.push_back(line);
        // A line that matches several prefixes is kept once.
        break;
      }
    }
  }
  return kept;
}

// text_ is declared before saved_, so its buffer exists when std::cout receives it.
LogCapture::LogCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}

LogCapture::~LogCapture() { std::cout.rdbuf(saved_); }

std::vector<std::string> LogCapture::Lines() const { return LogLines(text_.str()); }

std::vector<std::string> LogCapture::Only(const std::vector<std::string>& prefixes) const {
  return LinesStartingWith(Lines(), prefixes);
}

size_t LogCapture::Count(const std::string& prefix) const { return Only({prefix}).size(); }

bool LogCapture::Has(const std::string& line) const {
  const auto lines = Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> LogCapture::Messages(const std::string& level) const {
  const std::string prefix = level + ": ";
  std::vector<std::string> messages;
  for (const auto& line : Only({prefix})) messages.push_back(line.substr(prefix.size()));
  return messages;
}

}  // namespace rdgtest
