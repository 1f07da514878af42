// The queue server's POST /upload2 handler, served in process over a loopback connection.
//
// An input is a sequence of up to 16 requests. Each starts with a byte of flags:
// - bit 0: a well-formed chunk of the harness's own upload: the fuzzer gives the file name, the
//   chunk count and the chunk's bytes; the harness writes the query (filename, length, id of the
//   upload, chunk, chunk_count) and compresses the bytes into one LZ4 block; with bit 1 an
//   accepted later chunk is sent a second time at once, as by a client that lost the answer;
// - otherwise the fuzzer gives the query; in it "$ID" stands for the id of the latest upload,
//   bit 1 appends "&length=" with the body's length, and bit 2 compresses the body.
// Then come the fuzzer's texts: the file name or query, and the body.
//
// Promises checked: every answer is 200 with the documented JSON or a documented refusal in
// one line of text; a file name with a control character is refused with 400; the chunk
// accepted last, sent again, is answered as the first time and changes nothing; once an upload
// of the harness completes, its link serves exactly the bytes of its chunks. The latest upload
// lives on from one input to the next.
#include <fuzzer/FuzzedDataProvider.h>
#include <lz4.h>

#include <cstdint>
#include <set>
#include <string>

#include "QueueFuzzHarness.h"

using nlohmann::json;

namespace {

rdgfuzz::QueueHarness* gHarness = nullptr;

// The upload the well-formed chunks belong to.
struct OwnUpload {
  std::string name;
  uint64_t chunkCount = 0;  // 0: none in progress
  uint64_t nextChunk = 0;
  std::string id;
  std::string link;
  std::string content;  // the bytes of the chunks accepted so far
};
OwnUpload gUpload;

std::string Block(const std::string& data) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  const int n = LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()),
                                     static_cast<int>(block.size()));
  block.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return block;
}

std::string Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string TextOfUnits(const json& units) {
  std::string text;
  for (const json& unit : units) {
    const auto u = unit.get<unsigned>();
    text += u < 128 ? static_cast<char>(u) : '?';
  }
  return text;
}

const std::set<int> kRefusals = {400, 404, 409, 411, 413, 414, 422, 429, 431, 503, 507};

// Checks the answer's form and returns its JSON (null for a refusal).
json CheckAnswer(const rdgfuzz::QueueAnswer& answer) {
  if (answer.status != 200) {
    if (!kRefusals.count(answer.status)) rdgfuzz::Broken("undocumented status " + std::to_string(answer.status));
    rdgfuzz::CheckRefusal(answer, "upload");
    return json();
  }
  if (answer.contentType != "application/json") rdgfuzz::Broken("an accepted chunk answered as " + answer.contentType);
  const json document = json::parse(answer.body, nullptr, false);
  if (!document.is_object() || !document.contains("file") || !document["file"].is_array() ||
      !document.contains("id") || !document["id"].is_string() || document["id"].get<std::string>().size() != 32 ||
      !document.contains("complete") || !document["complete"].is_boolean()) {
    rdgfuzz::Broken("an accepted chunk with an answer of another form: " + answer.body);
  }
  return document;
}

// Whether a file name holds a control character: a byte below 0x20, 0x7F, or a C1 control
// (U+0080 to U+009F) in UTF-8.
bool HasControlCharacter(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

void SendOwnChunk(FuzzedDataProvider& input, bool sendAgain) {
  if (gUpload.chunkCount == 0 || gUpload.nextChunk >= gUpload.chunkCount) {
    gUpload = OwnUpload();
    gUpload.name = input.ConsumeRandomLengthString(40);
    gUpload.chunkCount = input.ConsumeIntegralInRange<uint64_t>(1, 4);
  }
  const std::string data = input.ConsumeRandomLengthString(2048);
  std::string target = "/upload2?filename=" + Encode(gUpload.name) + "&length=" + std::to_string(data.size());
  if (gUpload.chunkCount > 1) {
    if (gUpload.nextChunk > 0) target += "&id=" + gUpload.id;
    target += "&chunk=" + std::to_string(gUpload.nextChunk) + "&chunk_count=" + std::to_string(gUpload.chunkCount);
  }
  const std::string block = Block(data);
  const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", target, "", block);
  const json document = CheckAnswer(answer);
  if (gUpload.nextChunk == 0 && HasControlCharacter(gUpload.name) && answer.status != 400) {
    rdgfuzz::Broken("a file name with a control character was answered " + std::to_string(answer.status));
  }
  if (document.is_null()) {
    // Refused (also when the fuzzer's own chunks moved the upload on): start another.
    gUpload.chunkCount = 0;
    return;
  }
  if (gUpload.nextChunk == 0) {
    gUpload.id = document["id"];
    gUpload.link = TextOfUnits(document["file"]);
  } else if (document["id"] != gUpload.id) {
    rdgfuzz::Broken("a later chunk answered with another upload id: " + target + " gave " + answer.body);
  }
  if (sendAgain && gUpload.nextChunk > 0) {
    // A client that lost the answer sends a later chunk again: answered as the first time. (A
    // first chunk sent again is a new upload.)
    const rdgfuzz::QueueAnswer again = gHarness->Exchange("POST", target, "", block);
    if (again.status != 200 || again.body != answer.body) {
      rdgfuzz::Broken("the chunk accepted last, sent again, was answered " + std::to_string(again.status) + ": " +
                      again.body + " instead of " + answer.body);
    }
  }
  gUpload.content += data;
  ++gUpload.nextChunk;
  const bool complete = document["complete"];
  if (complete != (gUpload.nextChunk == gUpload.chunkCount)) rdgfuzz::Broken("\"complete\" is wrong");
  if (!complete) return;

  const size_t path = gUpload.link.find("/files/");
  if (path == std::string::npos) rdgfuzz::Broken("a link without /files/: " + gUpload.link);
  const rdgfuzz::QueueAnswer served = gHarness->Exchange("GET", gUpload.link.substr(path), "", "");
  if (served.status != 200 || served.body != gUpload.content) {
    rdgfuzz::Broken("a finished upload is not served whole: status " + std::to_string(served.status) + ", " +
                    std::to_string(served.body.size()) + " of " + std::to_string(gUpload.content.size()) +
                    " bytes");
  }
}

void SendFreeChunk(FuzzedDataProvider& input, uint8_t flags) {
  std::string query = input.ConsumeRandomLengthString(300);
  for (size_t at; (at = query.find("$ID")) != std::string::npos;) query.replace(at, 3, gUpload.id);
  std::string body = input.ConsumeRandomLengthString(2048);
  if (flags & 2) query += "&length=" + std::to_string(body.size());
  if (flags & 4) body = Block(body);
  CheckAnswer(gHarness->Exchange("POST", "/upload2?" + rdgfuzz::TargetText(query), "", body));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  gHarness = new rdgfuzz::QueueHarness();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gHarness->NextInput()) gUpload = OwnUpload();
  FuzzedDataProvider input(data, size);
  for (int i = 0; i < 16 && input.remaining_bytes() > 0; ++i) {
    const uint8_t flags = input.ConsumeIntegral<uint8_t>();
    if (flags & 1) {
      SendOwnChunk(input, (flags & 2) != 0);
    } else {
      SendFreeChunk(input, flags);
    }
  }
  return 0;
}
