// What the queue server loads at its start from the cache folder a previous run left: the
// unfinished uploads by hash (.partial/<id> and .partial/<id>.json) and the contents of finished
// uploads (.content/<hash>-<size>, hard links <id>/<name>). Every input starts a server afresh on
// a cache folder it fills first; the server is then spoken to over a loopback connection.
//
// An input is up to 3 unfinished uploads, then up to 3 contents, then a stray file:
// - an unfinished upload: a byte of flags, its bytes (at least 2), the chunk length and the
//   chunks accepted; its part holds those chunks' bytes, with bit 0 a few bytes more (a chunk
//   being received when the server stopped), with bit 1 one byte fewer, with bit 2 one byte
//   changed; its state is written as the server writes it, with bit 3 one member replaced by a
//   value of the fuzzer's, with bit 4 all of it the fuzzer's text; its time is a minute ago, with
//   bit 5 25 hours ago, with bit 6 an hour ahead;
// - a content: a byte of flags and its bytes; with bit 0 its file holds a byte more than its name
//   says, with bit 1 a finished upload is a hard link of it, with bit 2 one holds a copy;
// - a stray file in .partial, named by the fuzzer.
//
// Promises checked: the store opens whatever the folder holds. An unfinished upload whose state
// is as written, within the 24 hours kept, and whose part holds its chunks is loaded: its part
// is cut back to them, the question about it is answered "partial" with its id and the chunk
// after them, and the rest of the chunks completes it to exactly the file, or (a byte changed)
// is refused with hash-mismatch; one that is 25 hours old or whose part is short is forgotten
// with its files and the question answered "none". Whatever the question answers "partial", the
// rest of the chunks completes to exactly the file or is refused with hash-mismatch. A content
// of the size its name says, with a finished upload linked to it, answers its question
// "complete" with a link that serves exactly its bytes; one of another size is removed and
// answers "none"; every finished upload serves exactly its file.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "QueueFuzzHarness.h"
#include "text/Text.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

rdgfuzz::QueueHarness* gHarness = nullptr;

struct Partial {
  std::string id;
  std::string name;
  std::string content;
  uint64_t length = 0;
  uint64_t count = 0;
  uint64_t accepted = 0;  // chunks
  uint8_t flags = 0;
  bool sound() const { return (flags & (2 | 8 | 16 | 32 | 64)) == 0; }
  // Short (bit 1 without the bytes of bit 0 after it) or 25 hours old, with its state as written.
  bool forgotten() const { return (flags & (8 | 16)) == 0 && ((flags & 3) == 2 || (flags & (32 | 64)) == 32); }
};

struct Content {
  std::string content;
  uint8_t flags = 0;
  std::string finishedId;
  std::string finishedName;
};

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The ids and bytes used in this input: each new one differs from those before (an input that
// runs out gives zeros).
std::set<std::string> gUsed;

std::string Unique(std::string text) {
  for (char next = 'a'; !gUsed.insert(text).second; ++next) text.back() = next;
  return text;
}

std::string NewId(FuzzedDataProvider& input) {
  std::string id;
  for (int i = 0; i < 16; ++i) velqel::wire::AppendHex(id, input.ConsumeIntegral<uint8_t>());
  return Unique(id);
}

json AnyValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0: return input.ConsumeIntegral<uint64_t>();
    case 1: return input.ConsumeIntegral<int64_t>();
    case 2: return input.ConsumeFloatingPoint<double>();
    case 3: return nullptr;
    case 4: return json::array();
    default: return input.ConsumeRandomLengthString(40);
  }
}

Partial MakePartial(FuzzedDataProvider& input, int index, const fs::path& cache) {
  Partial p;
  p.flags = input.ConsumeIntegral<uint8_t>();
  p.id = NewId(input);
  p.name = "part" + std::to_string(index) + ".bin";
  p.content = input.ConsumeRandomLengthString(3000);
  while (p.content.size() < 2) p.content += static_cast<char>('a' + index);
  p.content = Unique(p.content);
  // Within the harness's limit of chunks per upload.
  const uint64_t shortest = (p.content.size() + rdgfuzz::QueueHarness::kMaxChunkCount - 1) / rdgfuzz::QueueHarness::kMaxChunkCount;
  p.length = input.ConsumeIntegralInRange<uint64_t>(shortest, p.content.size() - 1);
  p.count = (p.content.size() + p.length - 1) / p.length;
  p.accepted = input.ConsumeIntegralInRange<uint64_t>(1, p.count - 1);
  std::string part = p.content.substr(0, static_cast<size_t>(p.accepted * p.length));
  if (p.flags & 4) part[input.ConsumeIntegralInRange<size_t>(0, part.size() - 1)] ^= 0x20;
  if (p.flags & 2) part.pop_back();
  if (p.flags & 1) part += input.ConsumeRandomLengthString(64);

  auto time = std::chrono::system_clock::now() - std::chrono::minutes(1);
  if (p.flags & 32) time -= std::chrono::hours(25);
  if (p.flags & 64) time += std::chrono::hours(1);
  json state;
  state["name"] = p.name;
  state["size"] = p.content.size();
  state["hash"] = rdgfuzz::HashText(p.content);
  state["chunk_count"] = p.count;
  state["first_length"] = p.length;
  state["last_length"] = p.length;
  state["chunks"] = p.accepted;
  state["bytes"] = p.accepted * p.length;
  state["client"] = "127.0.0.1";
  state["time"] = velqel::UtcTimestamp(time);
  if (p.flags & 8) {
    static const char* const kMembers[] = {"name",   "size",  "hash",   "chunk_count", "first_length",
                                           "last_length", "chunks", "bytes", "client", "time"};
    state[kMembers[input.ConsumeIntegralInRange(0, 9)]] = AnyValue(input);
  }
  std::string text = state.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (p.flags & 16) text = input.ConsumeRandomLengthString(400);
  WriteText(cache / ".partial" / p.id, part);
  WriteText(cache / ".partial" / (p.id + ".json"), text);
  return p;
}

Content MakeContent(FuzzedDataProvider& input, int index, const fs::path& cache) {
  Content c;
  c.flags = input.ConsumeIntegral<uint8_t>();
  c.content = input.ConsumeRandomLengthString(3000);
  if (c.content.empty()) c.content = std::string(1 + index, 'c');
  c.content = Unique(c.content);
  const fs::path file = cache / ".content" / (rdgfuzz::HashText(c.content) + "-" + std::to_string(c.content.size()));
  WriteText(file, (c.flags & 1) ? c.content + "+" : c.content);
  if (c.flags & 6) {
    c.finishedId = NewId(input);
    c.finishedName = "content" + std::to_string(index) + ".bin";
    fs::create_directories(cache / c.finishedId);
    const fs::path finished = cache / c.finishedId / c.finishedName;
    if (c.flags & 2) {
      ::link(file.c_str(), finished.c_str());
    } else {
      WriteText(finished, c.content);
    }
  }
  return c;
}

std::string Question(const std::string& name, const std::string& content, uint64_t length, uint64_t count) {
  return "/upload2/lookup?filename=" + name + "&size=" + std::to_string(content.size()) +
         "&hash=" + rdgfuzz::HashText(content) + "&length=" + std::to_string(length) +
         "&chunk_count=" + std::to_string(count);
}

json Ask(const std::string& target) {
  const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", target, "", "");
  const json document = answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
  if (!document.is_object() || !document.contains("state")) {
    rdgfuzz::Broken(target + ": answered " + std::to_string(answer.status) + " " + answer.body);
  }
  return document;
}

void CheckServes(const std::string& path, const std::string& content, const std::string& what) {
  const rdgfuzz::QueueAnswer served = gHarness->Exchange("GET", path, "", "");
  if (served.status != 200 || served.body != content) {
    rdgfuzz::Broken(what + ": " + path + " served " + std::to_string(served.status) + " with " +
                    std::to_string(served.body.size()) + " bytes instead of " + std::to_string(content.size()));
  }
}

// Sends the chunks from `from` on; true when the upload completed (and serves the file), false
// when its last chunk was refused with hash-mismatch.
bool Complete(const Partial& p, const std::string& id, uint64_t from) {
  for (uint64_t chunk = from; chunk < p.count; ++chunk) {
    const std::string data = p.content.substr(static_cast<size_t>(chunk * p.length), static_cast<size_t>(p.length));
    const std::string target = "/upload2?filename=" + p.name + "&length=" + std::to_string(data.size()) + "&id=" + id +
                               "&chunk=" + std::to_string(chunk) + "&chunk_count=" + std::to_string(p.count);
    const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", target, "", rdgfuzz::Block(data));
    const bool last = chunk + 1 == p.count;
    if (answer.status == 422 && answer.refusalCode == "hash-mismatch" && last) return false;
    const json document = answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
    if (!document.is_object() || document.value("complete", !last) != last) {
      rdgfuzz::Broken(target + " of a loaded upload: answered " + std::to_string(answer.status) + " " + answer.body);
    }
    if (last) CheckServes(rdgfuzz::LinkPathOf(rdgfuzz::TextOfUnits(document["file"])), p.content, target);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  gHarness = new rdgfuzz::QueueHarness();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<Partial> partials;
  std::vector<Content> contents;
  fs::path cacheFolder;
  gUsed.clear();
  gHarness->Restart([&](const fs::path& cache) {
    cacheFolder = cache;
    fs::create_directories(cache / ".partial");
    fs::create_directories(cache / ".content");
    const int partialCount = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < partialCount; ++i) partials.push_back(MakePartial(input, i, cache));
    const int contentCount = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < contentCount; ++i) contents.push_back(MakeContent(input, i, cache));
    if (input.ConsumeBool()) {
      std::string stray = input.ConsumeRandomLengthString(40);
      for (char& c : stray) {
        if (c == '/' || c == '\0') c = '_';
      }
      // Never one of the files above (which it would overwrite).
      const std::string id = stray.size() > 5 && stray.compare(stray.size() - 5, 5, ".json") == 0
                                 ? stray.substr(0, stray.size() - 5)
                                 : stray;
      if (!stray.empty() && stray != "." && stray != ".." && !gUsed.count(id)) {
        WriteText(cache / ".partial" / stray, "stray");
      }
    }
  });

  // The contents the server holds for certain, by hash.
  std::set<std::string> held;
  for (const Content& c : contents) {
    if ((c.flags & 1) == 0 && (c.flags & 2)) held.insert(rdgfuzz::HashText(c.content));
  }
  for (const Partial& p : partials) {
    const std::string hash = rdgfuzz::HashText(p.content);
    const fs::path part = cacheFolder / ".partial" / p.id;
    const json answer = Ask(Question(p.name, p.content, p.length, p.count));
    const std::string state = answer["state"];
    if (held.count(hash)) {
      if (state != "complete") rdgfuzz::Broken("a held content's question was answered " + answer.dump());
      continue;
    }
    if (p.sound()) {
      if (state != "partial" || answer["id"] != p.id || answer["chunk"] != p.accepted) {
        rdgfuzz::Broken("a sound unfinished upload was not loaded: " + answer.dump());
      }
      std::error_code error;
      if (fs::file_size(part, error) != p.accepted * p.length) {
        rdgfuzz::Broken("a loaded upload's part was not cut back to its chunks");
      }
      if (Complete(p, p.id, p.accepted) == ((p.flags & 4) != 0)) {
        rdgfuzz::Broken((p.flags & 4) ? "a changed byte of a loaded part was not found by the hash check"
                                      : "a loaded upload was refused its last chunk");
      }
    } else if (p.forgotten()) {
      std::error_code error;
      if (state != "none" && state != "complete") rdgfuzz::Broken("a forgotten upload was answered " + answer.dump());
      if (fs::exists(part, error) || fs::exists(cacheFolder / ".partial" / (p.id + ".json"), error)) {
        rdgfuzz::Broken("the files of a forgotten upload were left behind");
      }
    } else if (state == "partial") {
      Complete(p, answer["id"], answer["chunk"]);
    }
  }
  for (const Content& c : contents) {
    const std::string hash = rdgfuzz::HashText(c.content);
    if (!c.finishedId.empty()) {
      // A hard link holds what the content's file holds, a byte more where bit 0 says so.
      const bool longer = (c.flags & 2) && (c.flags & 1);
      CheckServes("/files/" + c.finishedId + "/" + c.finishedName, longer ? c.content + "+" : c.content,
                  "a finished upload found at the start");
    }
    if (c.flags & 1) {
      std::error_code error;
      if (fs::exists(cacheFolder / ".content" / (hash + "-" + std::to_string(c.content.size())), error)) {
        rdgfuzz::Broken("a content of another size than its name says was kept");
      }
    }
    const json answer = Ask(Question("asked.bin", c.content, c.content.size(), 1));
    // A content without a finished upload may be given back at any time: no claim.
    const bool claim = (c.flags & 1) || (c.flags & 2);
    if (claim && held.count(hash) != (answer["state"] == "complete")) {
      rdgfuzz::Broken("the question about a content found at the start was answered " + answer.dump());
    }
    if (answer["state"] == "complete") {
      CheckServes(rdgfuzz::LinkPathOf(rdgfuzz::TextOfUnits(answer["file"])), c.content, "a held content");
    }
  }
  return 0;
}
