#include "server/FileAnswer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/Requests.h"
#include "text/Text.h"

namespace velqel {

namespace {

constexpr size_t kFileReadSize = size_t(1) << 20;

// At most this many ranges are served in one answer; a Range header asking for more, or for
// more bytes than the file holds, is ignored and the whole file served (as RFC 9110 allows).
constexpr size_t kMaxRanges = 100;

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The satisfiable ranges of a Range header for a file of `size` bytes, in the order asked.
// False when the header is no byte-range set, which is then ignored.
bool ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges, size_t& asked) {
  header = Trim(header);
  static const std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return false;
  }
  header.remove_prefix(kUnit.size());
  asked = 0;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view range = Trim(header.substr(0, comma));
    if (!range.empty()) {
      ++asked;
      const size_t dash = range.find('-');
      if (dash == std::string_view::npos) return false;
      uint64_t first = 0;
      uint64_t last = 0;
      const std::string_view from = range.substr(0, dash);
      const std::string_view to = range.substr(dash + 1);
      if (from.empty()) {
        if (!ParseDecimal(to, last)) return false;
        if (last > 0 && size > 0) ranges.push_back({size - std::min(last, size), size - 1});
      } else {
        if (!ParseDecimal(from, first)) return false;
        if (to.empty()) {
          last = UINT64_MAX;
        } else if (!ParseDecimal(to, last) || last < first) {
          return false;
        }
        if (first < size) ranges.push_back({first, std::min(last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return asked > 0;
}

// A stored file answered from its reader, read where the answer needs it.
struct FileSource {
  explicit FileSource(std::unique_ptr<FileReader> file) : reader(std::move(file)) {}
  // Writes up to `length` bytes of the file from `offset` to the sink.
  bool Send(uint64_t offset, uint64_t length, httplib::DataSink& sink) {
    if (buffer.empty()) buffer.resize(kFileReadSize);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    const long long n = reader->Read(offset, buffer.data(), want);
    if (n <= 0) return false;
    return sink.write(buffer.data(), static_cast<size_t>(n));
  }
  std::unique_ptr<FileReader> reader;
  std::vector<char> buffer;
};

std::string ContentRange(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

}  // namespace

void AnswerFile(const httplib::Request& req, httplib::Response& res, std::unique_ptr<FileReader> file) {
  const uint64_t size = file->size();
  auto source = std::make_shared<FileSource>(std::move(file));
  constexpr const char* kOctets = "application/octet-stream";
  res.set_header("Accept-Ranges", "bytes");

  // The library's own handling of ranges is bypassed (see the pre-routing step): it writes
  // wrong part headers for a file served from a provider and serves ranges beyond the end.
  std::vector<ByteRange> ranges;
  size_t asked = 0;
  const bool ranged = req.has_header("Range") && !req.has_header("If-Range") &&
                      ParseRanges(req.get_header_value("Range"), size, ranges, asked) && asked <= kMaxRanges;
  uint64_t total = 0;
  for (const ByteRange& range : ranges) total += range.last - range.first + 1;
  if (size == 0 && !ranged) {
    // A provider of no bytes would leave the answer without a length.
    res.set_content(std::string(), kOctets);
    return;
  }
  if (!ranged || total > size) {
    res.set_content_provider(
        static_cast<size_t>(size), kOctets,
        [source](size_t offset, size_t length, httplib::DataSink& sink) { return source->Send(offset, length, sink); },
        [source](bool) {});
    return;
  }
  if (ranges.empty()) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return SetReason(res, refusals::RangeUnsatisfiable(size));
  }
  res.status = 206;
  if (ranges.size() == 1) {
    const ByteRange range = ranges[0];
    res.set_header("Content-Range", ContentRange(range, size));
    res.set_content_provider(
        static_cast<size_t>(range.last - range.first + 1), kOctets,
        [source, range](size_t offset, size_t length, httplib::DataSink& sink) {
          return source->Send(range.first + offset, length, sink);
        },
        [source](bool) {});
    return;
  }
  // multipart/byteranges: each part's head, its bytes, and the closing delimiter.
  struct Piece {
    std::string text;  // written as it is when not empty
    uint64_t first = 0;
    uint64_t length = 0;
  };
  const std::string boundary = "velqel-" + RandomHex(12);
  auto pieces = std::make_shared<std::vector<Piece>>();
  uint64_t answerLength = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    Piece head;
    head.text = std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Type: " + kOctets +
                "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\n\r\n";
    head.length = head.text.size();
    answerLength += head.length;
    pieces->push_back(std::move(head));
    Piece bytes;
    bytes.first = ranges[i].first;
    bytes.length = ranges[i].last - ranges[i].first + 1;
    answerLength += bytes.length;
    pieces->push_back(std::move(bytes));
  }
  Piece end;
  end.text = "\r\n--" + boundary + "--\r\n";
  end.length = end.text.size();
  answerLength += end.length;
  pieces->push_back(std::move(end));
  res.set_content_provider(
      static_cast<size_t>(answerLength), "multipart/byteranges; boundary=" + boundary,
      [source, pieces](size_t offset, size_t length, httplib::DataSink& sink) {
        uint64_t at = offset;
        for (const Piece& piece : *pieces) {
          if (at >= piece.length) {
            at -= piece.length;
            continue;
          }
          const uint64_t want = std::min<uint64_t>(length, piece.length - at);
          if (!piece.text.empty()) return sink.write(piece.text.data() + at, static_cast<size_t>(want));
          return source->Send(piece.first + at, want, sink);
        }
        return false;
      },
      [source, pieces](bool) {});
}

}  // namespace velqel
