// SendRequest's decoding of an answer: status, content type and body, as the transport
// delivered them, into the result and the response.
//
// Input: byte 0 holds flags (bit 0: the status could not be read, bit 1: the content type could
// not be read, bit 2: the body could not be read, bit 3: no content type) and, in bits 4 and
// 5, the response before the call (null, an object, an array, a string). Then the status text
// up to the first '\n', the content type up to the next '\n', and the body.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "VELRdgBatchDefs.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchResponse.h"
#include "VELRdgBatchUtilities.h"

using nlohmann::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  ::setenv("VELRdgDebug", "2", 1);  // every level, so that every log line is formatted
  rdgfuzz::SilenceStandardOutput();
  return 0;
}

namespace {

// The text up to the next '\n' (which is consumed), or the rest.
std::string Field(const uint8_t*& data, size_t& size) {
  const void* end = std::memchr(data, '\n', size);
  const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - data) : size;
  std::string field(reinterpret_cast<const char*>(data), length);
  const size_t used = end ? length + 1 : length;
  data += used;
  size -= used;
  return field;
}

json Before(int kind) {
  switch (kind) {
    case 0: return json();
    case 1: return json{{"keep", true}};
    case 2: return json::array({1, 2});
    default: return json("text");
  }
}

// The nesting depth of `value`, found without recursion: the JSON library's comparison and dump
// recurse once per level, so the harness compares only documents they can walk.
size_t Depth(const json& value) {
  size_t deepest = 0;
  std::vector<std::pair<const json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [item, depth] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& element : *item) pending.emplace_back(&element, depth + 1);
  }
  return deepest;
}

constexpr size_t kComparableDepth = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  const std::string status = Field(data, size);
  const std::string contentType = Field(data, size);
  std::vector<char> body(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  body.push_back('\0');  // the transport's buffers end in a NUL

  lre::utilities::client::TransportAnswer answer;
  answer.statusCode = flags & 1 ? 12150 : 0;
  answer.status = flags & 1 ? nullptr : status.c_str();
  answer.contentTypeCode = flags & 2 ? 12150 : 0;
  answer.contentType = flags & (2 | 8) ? nullptr : contentType.c_str();
  answer.bodyCode = flags & 4 ? 12019 : 0;
  answer.body = flags & 4 ? nullptr : body.data();
  answer.bodyLength = flags & 4 ? 0 : size;

  const json before = Before((flags >> 4) & 3);
  json response = before;
  long result;
  const int statusNumber = std::atoi(status.c_str());
  const bool success = !(flags & 1) && statusNumber >= 200 && statusNumber <= 299 && !(flags & 4);
  const std::string type = flags & (2 | 8) ? std::string() : std::string(contentType.c_str());
  const size_t textLength = ::strnlen(body.data(), size);
  try {
    result = lre::utilities::client::DecodeResponse(answer, response);
  } catch (const json::type_error&) {
    // Only a text answer into a response that can take no member raises.
    if (!(success && size > 0 && type == "text/plain" && !before.is_null() && !before.is_object())) {
      rdgfuzz::Broken("unexpected type error");
    }
    if (response != before) rdgfuzz::Broken("response changed by a raising call");
    return 0;
  }

  if (result != S_OK && result != E_FAIL) rdgfuzz::Broken("a result other than S_OK and E_FAIL");
  if (result == E_FAIL && response != before) rdgfuzz::Broken("a failure changed the response");
  if (!success && result != E_FAIL) rdgfuzz::Broken("an answer that is no success succeeded");
  // What the client does next with every answer: show it in the debug log, whatever its depth.
  if (result == S_OK) {
    lre::utilities::client::LogDocument(lre::utilities::client::kLogDebug, "Response json:", response);
  }
  if (result == S_OK && size > 0) {
    if (type == "application/json") {
      const json expected = json::parse(body.data(), body.data() + textLength, nullptr, false);
      if (expected.is_discarded()) rdgfuzz::Broken("the JSON answer was not taken as it is");
      if (Depth(expected) <= kComparableDepth && response != expected) {
        rdgfuzz::Broken("the JSON answer was not taken as it is");
      }
    } else if (type == "text/plain") {
      if (!response.is_object() || response.value("text", std::string("<none>")) != std::string(body.data(), textLength)) {
        rdgfuzz::Broken("the text answer was not taken as it is");
      }
    } else {
      rdgfuzz::Broken("an answer of another content type succeeded");
    }
  }
  if (result == S_OK && size == 0 && response != before) rdgfuzz::Broken("an empty answer changed the response");
  return 0;
}
