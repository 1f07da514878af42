// The client's reading of what a server of the upload-hash extension says: the offer header, the
// answer to the question "do you hold this file?" and the refusal of a chunk; and the text of the
// cuts a chunk announces.
//
// Input: a byte of flags (bits 0 and 1: the answer as text, built from the fuzzer's choices, or
// both; bit 2: a chunk count of any size, else 0 to 8), the chunk count, the offer header's
// value, the status and refusal code of a chunk's refusal, the cuts (as steps), then the
// answer: the fuzzer's text, parsed as JSON, or an object whose members are picked one by one.
//
// Promises checked: OffersUploadHash is true exactly when a comma-separated token of the value,
// blanks around it cut, is "upload-hash"; ReadLookupAnswer never throws and gives a state other
// than kNotDocumented exactly for the documented objects ("none"; "complete" and "partial" with
// a non-empty "file" of code units, a non-empty "id", "complete" absent or saying the state,
// and for "partial" a "chunk" from 1 to the chunk count - 1), with their link, id and chunk;
// ReadChunkRefusal reads the documented codes, and the statuses when there is none; the cuts'
// parameter is "&cuts=" and the pairs in order, or empty when there are none or the list would
// pass 4096 characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "VELRdgBatchUploadExtension.h"

using nlohmann::json;
namespace client = lre::utilities::client;

namespace {

bool OffersByTokens(const std::string& value) {
  const std::string text = value.substr(0, value.find('\0'));  // what the C string holds
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(start, end - start);
    const size_t first = token.find_first_not_of(" \t");
    token = first == std::string::npos ? std::string() : token.substr(first, token.find_last_not_of(" \t") + 1 - first);
    if (token == "upload-hash") return true;
    start = end + 1;
  }
  return false;
}

// The documented objects, read as the contract says.
// What the reader must make of `answer` when the asked server's link check says `linkTaken`.
client::LookupAnswer Expected(const json& answer, uint64_t chunkCount, bool linkTaken) {
  client::LookupAnswer read;
  const client::LookupAnswer refused;
  if (!answer.is_object() || !answer.contains("state") || !answer["state"].is_string()) return refused;
  const std::string state = answer["state"];
  if (state == "none") {
    read.state = client::LookupAnswer::State::kNone;
    return read;
  }
  if (state != "complete" && state != "partial") return refused;
  const bool complete = state == "complete";
  if (!answer.contains("file") || !answer["file"].is_array() || answer["file"].empty()) return refused;
  for (const json& unit : answer["file"]) {
    if (!unit.is_number_unsigned() || unit.get<uint64_t>() > 0xFFFF) return refused;
    read.link += static_cast<char16_t>(unit.get<uint64_t>());
  }
  if (!answer.contains("id") || !answer["id"].is_string() || answer["id"].get<std::string>().empty()) return refused;
  read.id = answer["id"];
  if (!linkTaken) return refused;  // a link that is not the asked server's own
  if (answer.contains("complete") && (!answer["complete"].is_boolean() || answer["complete"] != complete)) {
    return refused;
  }
  if (complete) {
    read.state = client::LookupAnswer::State::kComplete;
    return read;
  }
  if (!answer.contains("chunk") || !answer["chunk"].is_number_unsigned()) return refused;
  read.chunk = answer["chunk"];
  if (read.chunk < 1 || read.chunk >= chunkCount) return refused;
  read.state = client::LookupAnswer::State::kPartial;
  return read;
}

// A value of one of the kinds a member may wrongly have.
json AnyValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0: return input.ConsumeIntegral<uint64_t>();
    case 1: return input.ConsumeIntegral<int64_t>();
    case 2: return input.ConsumeFloatingPoint<double>();
    case 3: return input.ConsumeBool();
    case 4: return nullptr;
    case 5: return json::array({input.ConsumeIntegral<uint8_t>()});
    case 6: return json::object();
    default: return input.ConsumeRandomLengthString(40);
  }
}

json BuiltAnswer(FuzzedDataProvider& input, uint64_t chunkCount) {
  json answer = json::object();
  static const char* const kStates[] = {"none", "partial", "complete", "Complete", ""};
  const uint8_t members = input.ConsumeIntegral<uint8_t>();
  if (members & 1) {
    answer["state"] = (members & 2) ? AnyValue(input) : json(kStates[input.ConsumeIntegralInRange(0, 4)]);
  }
  if (members & 4) {
    if (members & 8) {
      answer["file"] = AnyValue(input);
    } else {
      json units = json::array();
      const int count = input.ConsumeIntegralInRange(0, 12);
      for (int i = 0; i < count; ++i) {
        units.push_back(input.ConsumeBool() ? AnyValue(input) : json(input.ConsumeIntegralInRange<uint64_t>(0, 0x10001)));
      }
      answer["file"] = units;
    }
  }
  if (members & 16) answer["id"] = input.ConsumeBool() ? AnyValue(input) : json(input.ConsumeRandomLengthString(34));
  if (members & 32) answer["complete"] = input.ConsumeBool() ? AnyValue(input) : json(input.ConsumeBool());
  if (members & 64) {
    answer["chunk"] = input.ConsumeBool() ? AnyValue(input) : json(input.ConsumeIntegralInRange<uint64_t>(0, chunkCount + 1));
  }
  if (members & 128) answer[input.ConsumeRandomLengthString(10)] = AnyValue(input);
  return answer;
}

void CheckAnswer(const json& answer, uint64_t chunkCount, bool linkTaken) {
  client::LookupAnswer read;
  try {
    read = client::ReadLookupAnswer(answer, chunkCount,
                                    [linkTaken](const std::u16string&, const std::string&) { return linkTaken; });
  } catch (const std::exception& e) {
    rdgfuzz::Broken(std::string("ReadLookupAnswer threw: ") + e.what() + " on " + answer.dump());
  }
  const client::LookupAnswer expected = Expected(answer, chunkCount, linkTaken);
  const bool documented = expected.state != client::LookupAnswer::State::kNotDocumented;
  if (read.state != expected.state ||
      (documented && (read.link != expected.link || read.id != expected.id || read.chunk != expected.chunk))) {
    rdgfuzz::Broken("the answer " + answer.dump(-1, ' ', false, json::error_handler_t::replace) + " for " +
                    std::to_string(chunkCount) + " chunks was read as state " +
                    std::to_string(static_cast<int>(read.state)) + " instead of " +
                    std::to_string(static_cast<int>(expected.state)));
  }
}

void CheckChunkRefusal(int status, const std::string& code) {
  client::ChunkRefusal expected = client::ChunkRefusal::kFailed;
  if (code.empty()) {
    if (status == 422) expected = client::ChunkRefusal::kHashMismatch;
    if (status == 404 || status == 409) expected = client::ChunkRefusal::kAskAgain;
  } else if (code == "hash-mismatch") {
    expected = client::ChunkRefusal::kHashMismatch;
  } else if (code == "upload-unknown" || code == "upload-complete" || code == "upload-busy" ||
             code == "chunk-out-of-order") {
    expected = client::ChunkRefusal::kAskAgain;
  }
  if (client::ReadChunkRefusal(status, code) != expected) {
    rdgfuzz::Broken("the refusal " + std::to_string(status) + " \"" + code + "\" was read wrongly");
  }
}

void CheckCuts(FuzzedDataProvider& input) {
  std::vector<client::BlockCut> cuts;
  client::BlockCut at;
  const int count = input.ConsumeIntegralInRange(0, 400);
  for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    at.position += 1 + input.ConsumeIntegral<uint32_t>() % (input.ConsumeBool() ? 100 : UINT32_MAX);
    at.output += 1 + input.ConsumeIntegral<uint32_t>();
    cuts.push_back(at);
  }
  std::string list;
  for (const client::BlockCut& cut : cuts) {
    list += (list.empty() ? "" : ",") + std::to_string(cut.position) + ":" + std::to_string(cut.output);
  }
  const std::string expected = list.empty() || list.size() > client::kMostCutsText ? std::string() : "&cuts=" + list;
  if (client::CutsParameter(cuts) != expected) rdgfuzz::Broken("the cuts parameter of " + list + " is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  const uint64_t chunkCount =
      (flags & 4) ? input.ConsumeIntegral<uint64_t>() : input.ConsumeIntegralInRange<uint64_t>(0, 8);
  const std::string offer = input.ConsumeRandomLengthString(120);
  if (client::OffersUploadHash(offer.c_str()) != OffersByTokens(offer)) {
    rdgfuzz::Broken("the offer \"" + offer + "\" was read wrongly");
  }
  CheckChunkRefusal(input.ConsumeIntegralInRange(100, 599), input.ConsumeRandomLengthString(24));
  CheckCuts(input);
  // Whether the asked server's check takes the answer's link (IsServerLink has its own tests).
  const bool linkTaken = (flags & 8) == 0;
  if (flags & 2) CheckAnswer(BuiltAnswer(input, chunkCount), chunkCount, linkTaken);
  if ((flags & 3) != 2) {
    const json answer = json::parse(input.ConsumeRemainingBytesAsString(), nullptr, false);
    if (!answer.is_discarded()) CheckAnswer(answer, chunkCount, linkTaken);
  }
  return 0;
}
