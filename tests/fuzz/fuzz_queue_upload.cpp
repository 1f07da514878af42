// The queue server's POST /upload2 handler, served in process over a loopback connection.
//
// An input is a sequence of up to 16 requests. Each starts with a byte of flags:
// - bit 0: a well-formed chunk of the harness's own upload: the fuzzer gives the file name, the
//   chunk count and the chunk's bytes; the harness writes the query (filename, length, id of the
//   upload, chunk, chunk_count) and compresses the bytes into one LZ4 block; with bit 1 an
//   accepted later chunk is sent a second time at once, as by a client that lost the answer.
//   With bit 3 a new upload goes by content hash: the fuzzer gives the whole file at its start
//   (name, chunk count, chunk length, bytes), its first chunk carries `size` and `hash`; with
//   bit 4 every chunk is compressed in pieces of a length the fuzzer gives and says `pieces`,
//   with bit 5 also `cuts` (left out, as the client does, when the list is too long);
// - otherwise the fuzzer gives the query; in it "$ID" stands for the id of the latest upload,
//   bit 1 appends "&length=" with the body's length, and bit 2 compresses the body.
// Then come the fuzzer's texts: the file name or query, and the body.
//
// Promises checked: every answer is 200 with the documented JSON or a documented refusal in
// one line of text; a file name with a control character is refused with 400; the chunk
// accepted last, sent again, is answered as the first time and changes nothing; once an upload
// of the harness completes, its link serves exactly the bytes of its chunks. A sound chunk of an
// upload by hash, in pieces or not, is never refused as no sound block, as invalid parameters or
// as not matching its upload, nor its file for its hash unless a free chunk of the fuzzer's
// was accepted into it. The latest upload lives on from one input to the next.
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
  // An upload by content hash: its whole file, its chunks' length, the pieces' length (0: whole
  // blocks) and whether the chunks announce their cuts.
  bool byHash = false;
  std::string file;
  uint64_t chunkLength = 0;
  size_t pieceLength = 0;
  bool announceCuts = false;
  bool meddled = false;  // a free chunk naming this upload was accepted
};
OwnUpload gUpload;

using rdgfuzz::Block;
using rdgfuzz::Encode;
using rdgfuzz::TextOfUnits;

const std::set<int> kRefusals = {400, 404, 409, 411, 413, 414, 422, 429, 431, 503, 507};

// Checks the answer's form and returns its JSON (null for a refusal).
json CheckAnswer(const rdgfuzz::QueueAnswer& answer) {
  if (answer.status != 200) {
    if (!kRefusals.count(answer.status)) {
      rdgfuzz::Broken("undocumented status " + std::to_string(answer.status) + ": " + answer.body);
    }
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

// Starts an upload by hash: the whole file comes first, its bytes repeated to the length asked
// when the input has fewer.
void StartUploadByHash(FuzzedDataProvider& input, uint8_t flags) {
  gUpload.byHash = true;
  gUpload.chunkCount = input.ConsumeIntegralInRange<uint64_t>(1, 4);
  gUpload.chunkLength = input.ConsumeIntegralInRange<uint64_t>(1, 2048);
  const uint64_t lastLength = input.ConsumeIntegralInRange<uint64_t>(1, gUpload.chunkLength);
  const size_t size = static_cast<size_t>((gUpload.chunkCount - 1) * gUpload.chunkLength + lastLength);
  std::string bytes = input.ConsumeRandomLengthString(size);
  if (bytes.empty()) bytes = "a";
  while (gUpload.file.size() < size) gUpload.file += bytes.substr(0, size - gUpload.file.size());
  if (flags & 16) gUpload.pieceLength = 1 + input.ConsumeIntegral<uint8_t>();
  gUpload.announceCuts = (flags & 32) != 0;
}

// The query and block of the next chunk of an upload by hash.
void NextChunkByHash(std::string& target, std::string& block, std::string& data) {
  const uint64_t first = gUpload.nextChunk * gUpload.chunkLength;
  data = gUpload.file.substr(static_cast<size_t>(first), static_cast<size_t>(gUpload.chunkLength));
  target = "/upload2?filename=" + Encode(gUpload.name) + "&length=" + std::to_string(data.size());
  if (gUpload.nextChunk > 0) target += "&id=" + gUpload.id;
  if (gUpload.chunkCount > 1) {
    target += "&chunk=" + std::to_string(gUpload.nextChunk) + "&chunk_count=" + std::to_string(gUpload.chunkCount);
  }
  if (gUpload.nextChunk == 0) {
    target += "&size=" + std::to_string(gUpload.file.size()) + "&hash=" + rdgfuzz::HashText(gUpload.file);
  }
  if (gUpload.pieceLength == 0) {
    block = Block(data);
    return;
  }
  const rdgfuzz::PieceBlock pieces = rdgfuzz::CompressInPieces(data, gUpload.pieceLength);
  block = pieces.block;
  target += "&pieces=" + std::to_string(gUpload.pieceLength);
  std::string cuts;
  for (const auto& cut : pieces.cuts) {
    cuts += (cuts.empty() ? "" : ",") + std::to_string(cut.first) + ":" + std::to_string(cut.second);
  }
  if (gUpload.announceCuts && !cuts.empty() && cuts.size() <= 4096) target += "&cuts=" + cuts;
}

void SendOwnChunk(FuzzedDataProvider& input, uint8_t flags) {
  const bool sendAgain = (flags & 2) != 0;
  if (gUpload.chunkCount == 0 || gUpload.nextChunk >= gUpload.chunkCount) {
    gUpload = OwnUpload();
    gUpload.name = input.ConsumeRandomLengthString(40);
    if (flags & 8) {
      StartUploadByHash(input, flags);
    } else {
      gUpload.chunkCount = input.ConsumeIntegralInRange<uint64_t>(1, 4);
    }
  }
  std::string data, target, block;
  if (gUpload.byHash) {
    NextChunkByHash(target, block, data);
  } else {
    data = input.ConsumeRandomLengthString(2048);
    target = "/upload2?filename=" + Encode(gUpload.name) + "&length=" + std::to_string(data.size());
    if (gUpload.chunkCount > 1) {
      if (gUpload.nextChunk > 0) target += "&id=" + gUpload.id;
      target += "&chunk=" + std::to_string(gUpload.nextChunk) + "&chunk_count=" + std::to_string(gUpload.chunkCount);
    }
    block = Block(data);
  }
  const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", target, "", block);
  const json document = CheckAnswer(answer);
  if (gUpload.nextChunk == 0 && HasControlCharacter(gUpload.name) && answer.status != 400) {
    rdgfuzz::Broken("a file name with a control character was answered " + std::to_string(answer.status));
  }
  if (gUpload.byHash && answer.status != 200) {
    static const std::set<std::string> kNeverForASoundChunk = {"block-invalid", "parameter-invalid", "upload-mismatch",
                                                               "body-mismatch", "upload-id"};
    if (kNeverForASoundChunk.count(answer.refusalCode) != 0 ||
        (answer.refusalCode == "hash-mismatch" && !gUpload.meddled)) {
      rdgfuzz::Broken("a sound chunk of an upload by hash was refused: " + target + " gave " +
                      std::to_string(answer.status) + " " + answer.refusalCode + ": " + answer.body);
    }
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
  const bool namesUpload = !gUpload.id.empty() && query.find(gUpload.id) != std::string::npos;
  const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", "/upload2?" + rdgfuzz::TargetText(query), "", body);
  CheckAnswer(answer);
  if (namesUpload && answer.status == 200) gUpload.meddled = true;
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
      SendOwnChunk(input, flags);
    } else {
      SendFreeChunk(input, flags);
    }
  }
  return 0;
}
