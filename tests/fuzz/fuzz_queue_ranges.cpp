// The queue server's GET /files with a Range header, served in process over a loopback
// connection.
//
// An input makes a finished upload of the fuzzer's bytes (when its first byte says so, or when
// the server holds none yet), then asks for it up to 8 times. Each ask starts with a byte of
// flags: bit 0 adds an If-Range, bit 1 a second Range header, bit 2 writes the header's name in
// lower case; then comes the Range text (no CR, LF or NUL).
//
// Promises checked: every answer is 200 with the whole file, 206 with the bytes its
// Content-Range names (one range, or several as multipart/byteranges, each part the bytes its
// own Content-Range names, within the file and no more bytes than the file holds), or 416 with
// "Content-Range: bytes */<size>" and a reason in one text line. A single range of the simple
// forms "bytes=a-b", "bytes=a-" and "bytes=-n" without If-Range is answered as RFC 9110 says:
// 206 with the range cut to the file, 416 when it starts beyond the end or is a suffix of 0.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "QueueFuzzHarness.h"

using nlohmann::json;

namespace {

rdgfuzz::QueueHarness* gHarness = nullptr;

struct OwnFile {
  std::string path;  // "/files/<id>/<name>"
  std::string content;
};
std::vector<OwnFile> gFiles;

bool MakeFile(const std::string& content) {
  const std::string target = "/upload2?filename=range.bin&length=" + std::to_string(content.size());
  const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", target, "", rdgfuzz::Block(content));
  if (answer.status != 200) {
    rdgfuzz::CheckRefusal(answer, "upload");
    return false;
  }
  const json document = json::parse(answer.body, nullptr, false);
  if (!document.is_object() || !document.contains("file")) rdgfuzz::Broken("an upload answered " + answer.body);
  gFiles.push_back({rdgfuzz::LinkPathOf(rdgfuzz::TextOfUnits(document["file"])), content});
  return true;
}

bool ReadNumber(const std::string& text, size_t& at, uint64_t& value) {
  const size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (at - start >= 18) return false;
    value = value * 10 + static_cast<uint64_t>(text[at++] - '0');
  }
  return at > start;
}

// "bytes <first>-<last>/<size>" of a part or an answer of one range, checked against the file;
// the bytes it names.
std::string RangeBytes(const std::string& contentRange, const std::string& content, const std::string& what) {
  static const std::string kPrefix = "bytes ";
  uint64_t first = 0, last = 0, size = 0;
  size_t at = kPrefix.size();
  const bool read = contentRange.rfind(kPrefix, 0) == 0 && ReadNumber(contentRange, at, first) &&
                    at < contentRange.size() && contentRange[at++] == '-' && ReadNumber(contentRange, at, last) &&
                    at < contentRange.size() && contentRange[at++] == '/' && ReadNumber(contentRange, at, size) &&
                    at == contentRange.size();
  if (!read || first > last || last >= content.size() || size != content.size()) {
    rdgfuzz::Broken(what + ": a Content-Range \"" + contentRange + "\" for a file of " +
                    std::to_string(content.size()) + " bytes");
  }
  return content.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
}

// The parts of a multipart/byteranges answer, each checked against the file; their count.
size_t CheckParts(const rdgfuzz::QueueAnswer& answer, const std::string& content, const std::string& what) {
  static const std::string kType = "multipart/byteranges; boundary=";
  if (answer.contentType.rfind(kType, 0) != 0 || answer.contentType.size() == kType.size()) {
    rdgfuzz::Broken(what + ": a 206 of several ranges answered as " + answer.contentType);
  }
  const std::string delimiter = "--" + answer.contentType.substr(kType.size());
  const std::string& body = answer.body;
  size_t at = 0;
  size_t parts = 0;
  uint64_t total = 0;
  const auto expect = [&](const std::string& text) {
    if (body.compare(at, text.size(), text) != 0) {
      rdgfuzz::Broken(what + ": a multipart answer without \"" + text + "\" at byte " + std::to_string(at));
    }
    at += text.size();
  };
  expect(delimiter);
  while (body.compare(at, 2, "--") != 0) {
    expect("\r\n");
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) rdgfuzz::Broken(what + ": a part without the end of its head");
    const std::string head = body.substr(at, headEnd + 2 - at);
    static const std::string kRange = "Content-Range: ";
    const size_t range = head.find(kRange);
    if (head.find("Content-Type: application/octet-stream\r\n") == std::string::npos || range == std::string::npos) {
      rdgfuzz::Broken(what + ": a part with the head " + head);
    }
    const size_t rangeEnd = head.find("\r\n", range);
    const std::string bytes = RangeBytes(head.substr(range + kRange.size(), rangeEnd - range - kRange.size()),
                                         content, what);
    at = headEnd + 4;
    expect(bytes);
    expect("\r\n" + delimiter);
    total += bytes.size();
    ++parts;
  }
  expect("--\r\n");
  if (at != body.size()) rdgfuzz::Broken(what + ": bytes after the closing delimiter");
  if (total > content.size()) rdgfuzz::Broken(what + ": more bytes in the parts than the file holds");
  return parts;
}

// What RFC 9110 gives for the simple forms of one range: true with 206's first and last byte,
// or `unsatisfiable`; false for any other text (no claim made).
bool SimpleRange(const std::string& text, uint64_t size, uint64_t& first, uint64_t& last, bool& unsatisfiable) {
  static const std::string kUnit = "bytes=";
  if (text.rfind(kUnit, 0) != 0) return false;
  size_t at = kUnit.size();
  unsatisfiable = false;
  if (at < text.size() && text[at] == '-') {
    uint64_t suffix = 0;
    ++at;
    if (!ReadNumber(text, at, suffix) || at != text.size()) return false;
    if (suffix == 0 || size == 0) {
      unsatisfiable = true;
    } else {
      first = size - std::min(suffix, size);
      last = size - 1;
    }
    return true;
  }
  if (!ReadNumber(text, at, first) || at >= text.size() || text[at++] != '-') return false;
  last = UINT64_MAX;
  if (at < text.size() && (!ReadNumber(text, at, last) || last < first)) return false;
  if (at != text.size()) return false;
  if (first >= size) {
    unsatisfiable = true;
  } else {
    last = std::min(last, size - 1);
  }
  return true;
}

std::string HeaderText(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return safe;
}

void Ask(const OwnFile& file, FuzzedDataProvider& input) {
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  const std::string range = HeaderText(input.ConsumeRandomLengthString(200));
  const std::string name = (flags & 4) ? "range" : "Range";
  std::string headers = name + ": " + range + "\r\n";
  if (flags & 1) headers += "If-Range: \"x\"\r\n";
  if (flags & 2) headers += name + ": " + HeaderText(input.ConsumeRandomLengthString(60)) + "\r\n";
  const std::string what = "GET " + file.path + " with Range: " + range;
  const rdgfuzz::QueueAnswer answer = gHarness->Exchange("GET", file.path, headers, "");
  const uint64_t size = file.content.size();
  switch (answer.status) {
    case 200:
      if (answer.body != file.content) rdgfuzz::Broken(what + ": a 200 that is not the whole file");
      break;
    case 206:
      if (answer.contentRange.empty()) {
        if (CheckParts(answer, file.content, what) < 2) rdgfuzz::Broken(what + ": a multipart answer of one part");
      } else if (answer.body != RangeBytes(answer.contentRange, file.content, what)) {
        rdgfuzz::Broken(what + ": a 206 whose bytes are not those of its Content-Range");
      }
      break;
    case 416:
      rdgfuzz::CheckRefusal(answer, what);
      if (answer.contentRange != "bytes */" + std::to_string(size)) {
        rdgfuzz::Broken(what + ": a 416 with the Content-Range \"" + answer.contentRange + "\"");
      }
      break;
    case 400:
      // The library refuses a request it cannot read (a header it takes for malformed).
      rdgfuzz::CheckRefusal(answer, what);
      break;
    default:
      rdgfuzz::Broken(what + ": answered " + std::to_string(answer.status));
  }
  uint64_t first = 0, last = 0;
  bool unsatisfiable = false;
  if ((flags & 3) == 0 && SimpleRange(range, size, first, last, unsatisfiable)) {
    if (unsatisfiable ? answer.status != 416
                      : answer.status != 206 || answer.contentRange != "bytes " + std::to_string(first) + "-" +
                                                                         std::to_string(last) + "/" +
                                                                         std::to_string(size)) {
      rdgfuzz::Broken(what + ": answered " + std::to_string(answer.status) + " " + answer.contentRange +
                      " for a file of " + std::to_string(size) + " bytes");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  gHarness = new rdgfuzz::QueueHarness();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gHarness->NextInput()) gFiles.clear();
  FuzzedDataProvider input(data, size);
  const uint8_t choice = input.ConsumeIntegral<uint8_t>();
  if (gFiles.empty() || (choice & 1)) {
    if (!MakeFile(input.ConsumeRandomLengthString(4096))) return 0;
  }
  const OwnFile& file = gFiles[(choice >> 1) % gFiles.size()];
  for (int i = 0; i < 8 && input.remaining_bytes() > 0; ++i) Ask(file, input);
  return 0;
}
