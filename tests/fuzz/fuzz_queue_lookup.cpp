// The queue server's question of an upload by content hash, POST /upload2/lookup, served in
// process over a loopback connection, beside the uploads it is about.
//
// An input is up to 12 steps. Each starts with a byte of flags:
// - bit 0: a file of the harness's own: the fuzzer gives its name, bytes and chunk length and
//   how many of its chunks go first as an upload by hash (none to all); then the question about
//   it is asked, and with bit 1 an answer "partial" is followed by the rest of the chunks;
// - otherwise the fuzzer's own query, in which "$HASH" and "$SIZE" stand for the latest own
//   file's hash and size; bit 1 sends a body with it.
//
// Promises checked: every answer carries "VELQel-Extensions: upload-hash" and is 200 with one of
// the three documented objects or a documented refusal in one line of text; for an own file
// the question is answered "complete" once a file of its bytes was finished, else "partial"
// with the chunk after those an unfinished upload of it holds, else "none"; a "complete"
// answer's link serves exactly the file's bytes, and the chunks after a "partial" complete the
// upload to exactly them.
#include <algorithm>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "QueueFuzzHarness.h"

using nlohmann::json;

namespace {

rdgfuzz::QueueHarness* gHarness = nullptr;

struct OwnFile {
  std::string name;
  std::string content;
  std::string hash;
  uint64_t length = 0;  // of a chunk
  uint64_t count = 0;   // of chunks
};
OwnFile gLatest;
// The contents finished since the server started, by hash.
std::set<std::string> gFinished;
// The unfinished uploads by hash of own files: id to the chunks it holds, by the question's key.
std::map<std::string, std::map<std::string, uint64_t>> gUnfinished;

std::string Key(const OwnFile& file) {
  return file.name + "\n" + file.hash + "\n" + std::to_string(file.length) + "\n" + std::to_string(file.count);
}

const std::set<int> kRefusals = {400, 404, 409, 411, 413, 414, 429, 431, 503, 507};

// Checks an answer to the question and returns its JSON (null for a refusal).
json CheckQuestionAnswer(const rdgfuzz::QueueAnswer& answer, const std::string& what) {
  // The server lists its offers, this one among them ("upload-hash, job-key").
  bool offered = false;
  for (size_t start = 0; start <= answer.extensions.size();) {
    const size_t comma = std::min(answer.extensions.find(',', start), answer.extensions.size());
    std::string token = answer.extensions.substr(start, comma - start);
    token.erase(0, token.find_first_not_of(' '));
    token.erase(token.find_last_not_of(' ') + 1);
    offered = offered || token == "upload-hash";
    start = comma + 1;
  }
  if (!offered) rdgfuzz::Broken(what + ": an answer without the offer");
  if (answer.status != 200) {
    if (!kRefusals.count(answer.status)) {
      rdgfuzz::Broken(what + ": undocumented status " + std::to_string(answer.status) + ": " + answer.body);
    }
    rdgfuzz::CheckRefusal(answer, what);
    return json();
  }
  if (answer.contentType != "application/json") rdgfuzz::Broken(what + ": answered as " + answer.contentType);
  const json document = json::parse(answer.body, nullptr, false);
  const auto has = [&](const char* key) { return document.is_object() && document.contains(key); };
  bool documented = has("state") && document["state"].is_string();
  if (documented) {
    const std::string state = document["state"];
    if (state == "none") {
      documented = document.size() == 1;
    } else {
      const bool complete = state == "complete";
      documented = (complete || state == "partial") && document.size() == (complete ? 4u : 5u) && has("file") &&
                   document["file"].is_array() && !document["file"].empty() && has("id") &&
                   document["id"].is_string() && document["id"].get<std::string>().size() == 32 &&
                   has("complete") && document["complete"] == complete &&
                   (complete || (has("chunk") && document["chunk"].is_number_unsigned() && document["chunk"] >= 1));
    }
  }
  if (!documented) rdgfuzz::Broken(what + ": an answer of another form: " + answer.body);
  return document;
}

std::string QuestionTarget(const OwnFile& file) {
  return "/upload2/lookup?filename=" + rdgfuzz::Encode(file.name) + "&size=" + std::to_string(file.content.size()) +
         "&hash=" + file.hash + "&length=" + std::to_string(file.length) + "&chunk_count=" + std::to_string(file.count);
}

// Sends chunk `chunk` of an upload by hash; the answer's JSON, null when refused.
json SendChunk(const OwnFile& file, const std::string& id, uint64_t chunk) {
  const std::string data = file.content.substr(static_cast<size_t>(chunk * file.length), static_cast<size_t>(file.length));
  std::string target = "/upload2?filename=" + rdgfuzz::Encode(file.name) + "&length=" + std::to_string(data.size());
  if (chunk > 0) target += "&id=" + id;
  target += "&chunk=" + std::to_string(chunk) + "&chunk_count=" + std::to_string(file.count);
  if (chunk == 0) target += "&size=" + std::to_string(file.content.size()) + "&hash=" + file.hash;
  const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", target, "", rdgfuzz::Block(data));
  if (answer.status != 200) {
    // A sound chunk is refused only for want of room, beyond the limits, or for a name the server
    // does not take.
    static const std::set<std::string> kRoom = {"too-many-uploads", "disk-full", "unfinished-quota", "file-too-large",
                                                "file-name-invalid", "out-of-memory", "too-many-chunks"};
    if (!kRoom.count(answer.refusalCode)) {
      rdgfuzz::Broken(target + ": a sound chunk refused with " + std::to_string(answer.status) + " " +
                      answer.refusalCode + ": " + answer.body);
    }
    return json();
  }
  const json document = json::parse(answer.body, nullptr, false);
  if (!document.is_object() || !document.contains("id") || !document["id"].is_string() ||
      (chunk > 0 && document["id"] != id) || !document.contains("complete") ||
      document["complete"] != (chunk + 1 == file.count) || !document.contains("file")) {
    rdgfuzz::Broken(target + ": answered " + answer.body);
  }
  return document;
}

void CheckServed(const json& document, const OwnFile& file, const std::string& what) {
  const std::string path = rdgfuzz::LinkPathOf(rdgfuzz::TextOfUnits(document["file"]));
  const rdgfuzz::QueueAnswer served = gHarness->Exchange("GET", path, "", "");
  if (served.status != 200 || served.body != file.content) {
    rdgfuzz::Broken(what + ": the link " + path + " served " + std::to_string(served.status) + " with " +
                    std::to_string(served.body.size()) + " bytes instead of the file's " +
                    std::to_string(file.content.size()));
  }
  gFinished.insert(file.hash);
}

// Sends chunks `from` on of upload `id`; false when one was refused.
bool SendFrom(const OwnFile& file, std::string id, uint64_t from) {
  for (uint64_t chunk = from; chunk < file.count; ++chunk) {
    const json document = SendChunk(file, id, chunk);
    if (document.is_null()) return false;
    id = document["id"];
    if (chunk + 1 < file.count) {
      gUnfinished[Key(file)][id] = chunk + 1;
    } else {
      gUnfinished[Key(file)].erase(id);
      CheckServed(document, file, "the upload by hash of " + std::to_string(file.content.size()) + " bytes");
    }
  }
  return true;
}

void OwnStep(FuzzedDataProvider& input, uint8_t flags) {
  OwnFile file;
  file.name = input.ConsumeRandomLengthString(24);
  if (file.name.empty() || file.name.find_first_of("/\\") != std::string::npos) file.name = "f.bin";
  file.content = input.ConsumeRandomLengthString(4096);
  if (file.content.empty()) file.content = "x";
  file.hash = rdgfuzz::HashText(file.content);
  file.length = input.ConsumeIntegralInRange<uint64_t>(1, file.content.size());
  file.count = (file.content.size() + file.length - 1) / file.length;
  const uint64_t sent = input.ConsumeIntegralInRange<uint64_t>(0, file.count);
  gLatest = file;
  std::string id;
  if (sent > 0) {
    // The first `sent` chunks of a new upload by hash.
    const json first = SendChunk(file, "", 0);
    if (first.is_null()) return;
    id = first["id"];
    if (file.count == 1) {
      CheckServed(first, file, "a file of one chunk");
    } else {
      gUnfinished[Key(file)][id] = 1;
      for (uint64_t chunk = 1; chunk < sent; ++chunk) {
        const json document = SendChunk(file, id, chunk);
        if (document.is_null()) return;
        if (chunk + 1 == file.count) {
          gUnfinished[Key(file)].erase(id);
          CheckServed(document, file, "an upload by hash");
        } else {
          gUnfinished[Key(file)][id] = chunk + 1;
        }
      }
    }
  }
  const std::string what = "the question " + QuestionTarget(file);
  const json answer = CheckQuestionAnswer(gHarness->Exchange("POST", QuestionTarget(file), "", ""), what);
  if (answer.is_null()) return;  // a name the server does not take
  const std::string state = answer["state"];
  const bool held = gFinished.count(file.hash) != 0;
  if (held != (state == "complete")) {
    rdgfuzz::Broken(what + " was answered " + state + (held ? " for a file it holds" : " for a file it does not hold"));
  }
  if (state == "complete") return CheckServed(answer, file, what);
  const auto& unfinished = gUnfinished[Key(file)];
  if (state == "none") {
    // Only the latest upload is sure to be there: an older one may have been forgotten to make room.
    if (sent > 0 && sent < file.count) rdgfuzz::Broken(what + " was answered none just after chunks were sent");
    return;
  }
  const auto it = unfinished.find(answer["id"].get<std::string>());
  if (it == unfinished.end() || it->second != answer["chunk"]) {
    rdgfuzz::Broken(what + " was answered with an upload that does not hold those chunks: " + answer.dump());
  }
  if (flags & 2) SendFrom(file, answer["id"], answer["chunk"]);
}

void FreeStep(FuzzedDataProvider& input, uint8_t flags) {
  std::string query = input.ConsumeRandomLengthString(300);
  for (size_t at; (at = query.find("$HASH")) != std::string::npos;) query.replace(at, 5, gLatest.hash);
  for (size_t at; (at = query.find("$SIZE")) != std::string::npos;) {
    query.replace(at, 5, std::to_string(gLatest.content.size()));
  }
  const std::string body = (flags & 2) ? input.ConsumeRandomLengthString(100) : std::string();
  const std::string target = "/upload2/lookup?" + rdgfuzz::TargetText(query);
  const json answer = CheckQuestionAnswer(gHarness->Exchange("POST", target, "", body), "the question " + target);
  if (!answer.is_null() && answer["state"] == "complete") {
    // A new finished upload of a held content: it serves what its name says it holds.
    const rdgfuzz::QueueAnswer served =
        gHarness->Exchange("GET", rdgfuzz::LinkPathOf(rdgfuzz::TextOfUnits(answer["file"])), "", "");
    if (served.status != 200) rdgfuzz::Broken("the link of " + target + " is answered " + std::to_string(served.status));
    if (!gFinished.count(rdgfuzz::HashText(served.body))) {
      rdgfuzz::Broken("the link of " + target + " serves bytes of no finished upload");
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
  if (gHarness->NextInput()) {
    gFinished.clear();
    gUnfinished.clear();
    gLatest = OwnFile();
  }
  FuzzedDataProvider input(data, size);
  for (int i = 0; i < 12 && input.remaining_bytes() > 0; ++i) {
    const uint8_t flags = input.ConsumeIntegral<uint8_t>();
    if (flags & 1) {
      OwnStep(input, flags);
    } else {
      FreeStep(input, flags);
    }
  }
  return 0;
}
