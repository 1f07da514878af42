// The library's log as the tests read it: the logger writes one line per message to standard
// output, "  0.<thread>RZ4    lmnx <level>: <message>", and the tests compare the part from
// the level name on ("info : Sending jobs...").
#pragma once

#include <cstddef>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace rdgtest {

// The lines of `text`, each log line given from its level name on and every other line (a
// continuation of a multi-line message, a program's own output) as it is.
std::vector<std::string> LogLines(const std::string& text);

// The lines that start with one of the prefixes, in their order.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& prefixes);

// Collects what is written to std::cout (where the logger writes) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written, as it was written.
  std::string Text() const { return text_.str(); }
  // LogLines of the text.
  std::vector<std::string> Lines() const;
  // The lines that start with one of the prefixes ("error", "warn "), in order.
  std::vector<std::string> Only(const std::vector<std::string>& prefixes) const;
  // How many lines start with `prefix`.
  size_t Count(const std::string& prefix) const;
  // Whether one line is exactly `line`.
  bool Has(const std::string& line) const;
  // The messages of one level ("error", "warn ", "info ", "debug"), without the level.
  std::vector<std::string> Messages(const std::string& level) const;

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

}  // namespace rdgtest
