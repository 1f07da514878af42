// The queue server's uploads in pieces (POST /upload2/pieces and a list's entries, pieces and
// assembly), served in process over a loopback connection.
//
// An input is up to 10 steps. Each starts with a byte of flags:
// - bit 0: a file of the harness's own: the fuzzer gives its bytes and where they are cut; the
//   list is opened with its hash, its entries sent (in two batches with bit 1), the pieces asked
//   for sent in codecs the fuzzer picks (one of them spoiled with bit 2, which must be refused),
//   and the list assembled: it must be complete and serve exactly the file;
// - otherwise a request of the fuzzer's own to the latest list: bits 1-2 pick the open (its own
//   query), the entries (its own body), a piece (its own body in its own codec) or the assembly
//   (its own hash).
//
// Promises checked: every answer offers upload-pieces and its codecs, and is one of the
// documented objects or a documented refusal in one line of text (list-incomplete's JSON
// included); a sound piece of an own file is stored, a spoiled one refused; an assembly answered
// complete serves bytes that have the hash it was asked with, whoever sent the pieces.
#include <fuzzer/FuzzedDataProvider.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "QueueFuzzHarness.h"

using nlohmann::json;

namespace {

rdgfuzz::QueueHarness* gHarness = nullptr;
std::string gList;  // the latest list opened
const std::set<int> kRefusals = {400, 404, 409, 411, 413, 414, 422, 429, 431, 503, 507};
const char* kCodecs[] = {"zstd", "lz4", "none"};

std::string Zstd(const std::string& data, int level) {
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), level);
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

std::string Encoded(const std::string& codec, const std::string& bytes) {
  if (codec == "zstd") return Zstd(bytes, 1);
  if (codec == "lz4") return rdgfuzz::Block(bytes);
  return bytes;
}

// Checks the offer and the form of an answer; its JSON, null for a refusal.
json Check(const rdgfuzz::QueueAnswer& answer, const std::string& what) {
  if (answer.extensions.find("upload-pieces") == std::string::npos) rdgfuzz::Broken(what + ": no upload-pieces offered");
  if (answer.status != 200) {
    if (!kRefusals.count(answer.status)) {
      rdgfuzz::Broken(what + ": undocumented status " + std::to_string(answer.status) + ": " + answer.body);
    }
    if (answer.refusalCode == "list-incomplete") {
      const json body = json::parse(answer.body, nullptr, false);
      if (answer.status != 409 || !body.is_object() || body.size() != 2 || !body["entries"].is_number_unsigned() ||
          !body["missing"].is_array() || body["missing"].size() > 1000) {
        rdgfuzz::Broken(what + ": list-incomplete of another form: " + answer.body);
      }
      return json();
    }
    rdgfuzz::CheckRefusal(answer, what);
    return json();
  }
  if (answer.contentType != "application/json") rdgfuzz::Broken(what + ": answered as " + answer.contentType);
  const json body = json::parse(answer.body, nullptr, false);
  if (!body.is_object()) rdgfuzz::Broken(what + ": answered " + answer.body);
  return body;
}

void CheckComplete(const json& body, const std::string& hash, const std::string& what) {
  if (body.value("state", "") != "complete" || body.value("complete", false) != true || !body.contains("file") ||
      !body["id"].is_string()) {
    rdgfuzz::Broken(what + ": not a complete answer: " + body.dump());
  }
  const rdgfuzz::QueueAnswer served =
      gHarness->Exchange("GET", rdgfuzz::LinkPathOf(rdgfuzz::TextOfUnits(body["file"])), "", "");
  if (served.status != 200 || rdgfuzz::HashText(served.body) != hash) {
    rdgfuzz::Broken(what + ": the link serves " + std::to_string(served.status) + " with bytes of another hash");
  }
}

std::string OpenTarget(const std::string& name, size_t size, size_t count, const std::string& hash) {
  return "/upload2/pieces?filename=" + rdgfuzz::Encode(name) + "&size=" + std::to_string(size) +
         "&count=" + std::to_string(count) + "&hash=" + hash;
}

void OwnStep(FuzzedDataProvider& input, uint8_t flags) {
  std::string content = input.ConsumeRandomLengthString(48 << 10);
  if (content.empty()) content = "x";
  const std::string hash = rdgfuzz::HashText(content);
  // Cuts at least 4096 bytes apart keep the count within size / 4096 + 1.
  std::vector<size_t> lengths;
  for (size_t at = 0; at < content.size();) {
    const size_t rest = content.size() - at;
    const size_t length = rest <= 8192 ? rest : input.ConsumeIntegralInRange<size_t>(4096, rest - 4096);
    lengths.push_back(length);
    at += length;
  }
  const json opened = Check(gHarness->Exchange("POST", OpenTarget("own.bin", content.size(), lengths.size(), hash), "", ""),
                            "an own open");
  if (opened.is_null()) return;  // no room
  if (opened.value("state", "") == "complete") return CheckComplete(opened, hash, "an own open");
  gList = opened.value("list", std::string());
  std::vector<std::string> lines;
  std::vector<std::string> pieces;
  size_t offset = 0;
  for (const size_t length : lengths) {
    pieces.push_back(content.substr(offset, length));
    lines.push_back(std::to_string(length) + " " + rdgfuzz::HashText(pieces.back()) + "\n");
    offset += length;
  }
  const size_t split = (flags & 2) ? input.ConsumeIntegralInRange<size_t>(0, lines.size()) : lines.size();
  std::vector<uint64_t> missing;
  for (const auto& [from, to] : {std::pair<size_t, size_t>{0, split}, {split, lines.size()}}) {
    if (from == to && from != 0) continue;
    std::string text;
    for (size_t i = from; i < to; ++i) text += lines[i];
    const std::string target = "/upload2/pieces/" + gList + "/entries?first=" + std::to_string(from);
    const json answer = Check(gHarness->Exchange("POST", target, "", text), "own entries");
    if (answer.is_null() || !answer["missing"].is_array()) rdgfuzz::Broken("own entries refused: " + target);
    for (const json& i : answer["missing"]) missing.push_back(i.get<uint64_t>());
  }
  const bool spoil = (flags & 4) != 0 && !missing.empty();
  for (size_t k = 0; k < missing.size(); ++k) {
    const uint64_t i = missing[k];
    if (i >= pieces.size()) rdgfuzz::Broken("missing names a piece beyond the list");
    const std::string codec = kCodecs[input.ConsumeIntegralInRange<int>(0, 2)];
    const std::string target = "/upload2/pieces/" + gList + "/piece?index=" + std::to_string(i) + "&codec=" + codec;
    if (spoil && k == 0) {
      std::string wrong = pieces[i];
      wrong[input.ConsumeIntegralInRange<size_t>(0, wrong.size() - 1)] ^= 1;
      const rdgfuzz::QueueAnswer refused = gHarness->Exchange("POST", target, "", Encoded(codec, wrong));
      Check(refused, "a spoiled piece");
      if (refused.refusalCode != "piece-mismatch") rdgfuzz::Broken("a spoiled piece was answered " + refused.body);
    }
    const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", target, "", Encoded(codec, pieces[i]));
    const json stored = Check(answer, "an own piece");
    if (stored.is_null() && answer.refusalCode != "unfinished-quota") rdgfuzz::Broken("a sound piece refused: " + answer.body);
    if (stored.is_null()) return;
  }
  const json done = Check(gHarness->Exchange("POST", "/upload2/pieces/" + gList + "/assemble?hash=" + hash, "", ""),
                          "an own assembly");
  if (done.is_null()) rdgfuzz::Broken("an own list with every piece was not assembled");
  CheckComplete(done, hash, "an own assembly");
}

void FreeStep(FuzzedDataProvider& input, uint8_t flags) {
  const int kind = (flags >> 1) & 3;
  const std::string list = (flags & 8) ? std::string(32, 'a') : gList;
  std::string target;
  std::string body;
  std::string assembleHash;
  switch (kind) {
    case 0:
      target = "/upload2/pieces?" + rdgfuzz::TargetText(input.ConsumeRandomLengthString(200));
      break;
    case 1:
      target = "/upload2/pieces/" + list + "/entries?first=" + std::to_string(input.ConsumeIntegralInRange<int>(0, 4));
      body = input.ConsumeRandomLengthString(2000);
      break;
    case 2: {
      const std::string codec = (flags & 16) ? rdgfuzz::TargetText(input.ConsumeRandomLengthString(8))
                                             : kCodecs[input.ConsumeIntegralInRange<int>(0, 2)];
      target = "/upload2/pieces/" + list + "/piece?index=" + std::to_string(input.ConsumeIntegralInRange<int>(0, 4)) +
               "&codec=" + codec;
      body = input.ConsumeRandomLengthString(16 << 10);
      if (flags & 32) body = Encoded(codec, body);
      break;
    }
    default:
      assembleHash = rdgfuzz::TargetText(input.ConsumeRandomLengthString(40));
      target = "/upload2/pieces/" + list + "/assemble?hash=" + assembleHash;
      break;
  }
  const json answer = Check(gHarness->Exchange("POST", target, "", body), target);
  if (kind == 0 && !answer.is_null() && answer.value("state", "") == "open") gList = answer.value("list", "");
  if (kind == 3 && !answer.is_null()) CheckComplete(answer, assembleHash, target);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  gHarness = new rdgfuzz::QueueHarness();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gHarness->NextInput()) gList.clear();
  FuzzedDataProvider input(data, size);
  for (int i = 0; i < 10 && input.remaining_bytes() > 0; ++i) {
    const uint8_t flags = input.ConsumeIntegral<uint8_t>();
    if (flags & 1) {
      OwnStep(input, flags);
    } else {
      FreeStep(input, flags);
    }
  }
  return 0;
}
