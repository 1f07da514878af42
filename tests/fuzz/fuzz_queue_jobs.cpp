// The queue server's POST /jobs handler, served in process over a loopback connection.
//
// An input is a job post: the body, then a last byte whose low two bits choose the content type
// ("application/json", the same with a charset, "text/plain", none). In the body
// "$LINK" stands for the code-unit array of a finished upload's link (one is made whenever the
// server starts) and "$TEXT" for that link as a JSON string.
//
// Promises checked: the answer is 200 with a job id or a documented refusal in one line of text;
// a body that is not a JSON object (one holding a NUL byte included) is refused; a document
// nested deeper than 512 levels is refused with 400; a JSON object within that depth whose
// "file" members all name the finished upload is accepted; an accepted job is stored byte for byte as it was posted and is listed
// with its document, every "tokens" value masked as "***".
#include <fuzzer/FuzzedDataProvider.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QueueFuzzHarness.h"

using nlohmann::json;

namespace {

rdgfuzz::QueueHarness* gHarness = nullptr;
std::string gLink;       // of the finished upload
std::string gLinkUnits;  // its code-unit array as JSON text

void MakeUpload() {
  const std::string data = "hello";
  std::string block(static_cast<size_t>(LZ4_compressBound(5)), '\0');
  block.resize(static_cast<size_t>(LZ4_compress_default(data.data(), block.data(), 5, static_cast<int>(block.size()))));
  const rdgfuzz::QueueAnswer answer =
      gHarness->Exchange("POST", "/upload2?filename=seed.bin&length=5", "", block);
  const json document = json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !document.is_object()) rdgfuzz::Broken("the seed upload failed: " + answer.body);
  gLinkUnits = document["file"].dump();
  gLink.clear();
  for (const json& unit : document["file"]) gLink += static_cast<char>(unit.get<unsigned>());
}

// Whether every "file" member, at any depth, names the finished upload; `any` tells whether
// there is one at all. Walks without recursion: inputs may be nested without end.
bool OnlyKnownFiles(const json& document, const json& units, bool& any) {
  std::vector<const json*> pending{&document};
  while (!pending.empty()) {
    const json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      const auto file = value.find("file");
      if (file != value.end()) {
        any = true;
        if (*file != units) return false;
      }
    }
    if (value.is_structured()) {
      for (const json& element : value) {
        if (element.is_structured()) pending.push_back(&element);
      }
    }
  }
  return true;
}

// The levels of arrays and objects in the text, the document itself being level 1 (0 for a
// scalar). Read from the parser's events, not from the parsed value: a member repeated under the
// same name is dropped from the value but its levels are still in the text the server stores.
struct TextDepth : nlohmann::json_sax<json> {
  size_t level = 0;
  size_t deepest = 0;
  bool Open() {
    deepest = std::max(deepest, ++level);
    return true;
  }
  bool Close() {
    --level;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

size_t Depth(const std::string& text) {
  TextDepth depth;
  json::sax_parse(text, &depth, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  return depth.deepest;
}

// The document as the server serves it: the value of every member named "tokens", at any
// depth, is "***", unless it is null or the empty string, which say there are none.
json Masked(json document) {
  std::vector<json*> pending{&document};
  while (!pending.empty()) {
    json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        json& member = it.value();
        const bool none = member.is_null() || (member.is_string() && member.get_ref<const std::string&>().empty());
        if (it.key() == "tokens") {
          if (!none) member = "***";
        } else if (member.is_structured()) {
          pending.push_back(&member);
        }
      }
    } else if (value.is_array()) {
      for (json& element : value) {
        if (element.is_structured()) pending.push_back(&element);
      }
    }
  }
  return document;
}

// Jobs nested deeper than this are refused (the server's writer and comparison recurse).
constexpr size_t kMaxDepth = 512;

const char* const kTypes[] = {"application/json", "application/json; charset=utf-8", "text/plain", nullptr};
const std::set<int> kRefusals = {400, 411, 413, 415, 431};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  gHarness = new rdgfuzz::QueueHarness();  // lives as long as the process
  MakeUpload();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gHarness->NextInput()) MakeUpload();
  FuzzedDataProvider input(data, size);
  const char* type = kTypes[input.ConsumeIntegral<uint8_t>() & 3];
  std::string body = input.ConsumeRemainingBytesAsString();
  for (size_t at; (at = body.find("$LINK")) != std::string::npos;) body.replace(at, 5, gLinkUnits);
  for (size_t at; (at = body.find("$TEXT")) != std::string::npos;) body.replace(at, 5, json(gLink).dump());

  const std::string headers = type ? std::string("Content-Type: ") + type + "\r\n" : std::string();
  const rdgfuzz::QueueAnswer answer = gHarness->Exchange("POST", "/jobs", headers, body);
  if (answer.status != 200) {
    if (!kRefusals.count(answer.status)) rdgfuzz::Broken("undocumented status " + std::to_string(answer.status));
    rdgfuzz::CheckRefusal(answer, "job");
  }

  const bool jsonType = type != nullptr && std::string(type).rfind("application/json", 0) == 0;
  // The JSON library stops reading at a NUL byte; a body holding one is no JSON text.
  const bool holdsNul = body.find('\0') != std::string::npos;
  const json document = holdsNul ? json(json::value_t::discarded)
                                 : json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (!jsonType && answer.status != 415) rdgfuzz::Broken("a job of another content type was not refused with 415");
  if (jsonType && (document.is_discarded() || !document.is_object()) && answer.status != 400) {
    rdgfuzz::Broken("a body that is no JSON object was not refused with 400");
  }
  const bool tooDeep = !document.is_discarded() && Depth(body) > kMaxDepth;
  if (jsonType && tooDeep && answer.status != 400) {
    rdgfuzz::Broken("a job nested deeper than 512 levels was not refused with 400");
  }
  bool anyFile = false;
  if (jsonType && document.is_object() && !tooDeep && OnlyKnownFiles(document, json::parse(gLinkUnits), anyFile) &&
      answer.status != 200) {
    rdgfuzz::Broken("a sound job was refused with " + std::to_string(answer.status) + ": " + answer.body);
  }
  if (answer.status != 200) return 0;

  if (answer.contentType != "application/json") rdgfuzz::Broken("an accepted job answered as " + answer.contentType);
  const json accepted = json::parse(answer.body, nullptr, false);
  if (!accepted.is_object() || !accepted.contains("id") || !accepted["id"].is_string() ||
      accepted["id"].get<std::string>().size() != 16) {
    rdgfuzz::Broken("an accepted job without a job id: " + answer.body);
  }
  const std::string id = accepted["id"];
  const rdgfuzz::QueueAnswer stored = gHarness->Exchange("GET", "/jobs/" + id, "", "");
  const json entry = json::parse(stored.body, nullptr, false);
  if (stored.status != 200 || !entry.is_object() || entry.value("job", json()) != Masked(document)) {
    rdgfuzz::Broken("an accepted job is not listed with its document (tokens masked)");
  }
  const std::string file = rdgfuzz::ScratchFolder() + "/queue/out/" + id + "/job.json";
  std::ifstream in(file, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (kept != body) rdgfuzz::Broken("an accepted job is not stored byte for byte");
  return 0;
}
