/*
 * Maps HTTP requests about tasks and jobs onto calls of a Farm, and what those return onto JSON,
 * image or empty answers. Claims and task reports pass their body through ReadJson, which settles
 * length and media type before it reads a byte; a preview upload makes its own checks and reads
 * raw bytes, and a cancel must have no body. Failures travel in a Refusal: Refuse answers while a
 * body may still be unread, SetReason once reading is over or there was nothing to read.
 */
#include "server/FarmRoutes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "farm/Farm.h"
#include "server/Requests.h"
#include "text/Text.h"

namespace velqel {

namespace {

// The largest report: a done task lists its outputs.
constexpr uint64_t kMaxReport = uint64_t(4) << 20;

// Reads a JSON body of at most `limit` bytes; false with the request answered otherwise.
bool ReadJson(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
              uint64_t limit, nlohmann::json& body) {
  Refusal refusal;
  uint64_t length = 0;
  if (!BodyLength(req, length, refusal)) {
    Refuse(req, res, &reader, limit, refusal);
    return false;
  }
  // Checked before the buffer below is allocated, so an announced length cannot make it larger
  // than `limit`. A body of exactly `limit` bytes still passes.
  if (length > limit) {
    Refuse(req, res, &reader, limit, refusals::ReportInvalid("a report is at most " + std::to_string(limit) + " bytes"));
    return false;
  }
  if (MediaType(req.get_header_value("Content-Type")) != kJson) {
    Refuse(req, res, &reader, limit, refusals::ReportInvalid("a report is sent as application/json"));
    return false;
  }
  std::string text(static_cast<size_t>(length), '\0');
  if (!ReadBody(reader, text.data(), text.size(), refusal)) {
    // The body broke off partway, so where the next request would start on this connection is
    // unknown; it is not reused.
    res.set_header("Connection", "close");
    SetReason(res, refusal);
    return false;
  }
  // With exceptions off, malformed text comes back as a discarded value. The parser takes a zero
  // byte for the end of its input, so `{}` followed by a zero byte and more text would parse;
  // hence the search for one.
  body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || text.find('\0') != std::string::npos) {
    SetReason(res, refusals::ReportInvalid("a report is valid JSON"));
    return false;
  }
  return true;
}

// The routes admit any run of digits, so the range is checked here: 9223372036854775808 fits the
// unsigned value but would turn negative in the cast. `id` is left alone on failure.
bool TaskId(const std::string& text, int64_t& id) {
  uint64_t value = 0;
  if (!ParseDecimal(text, value) || value > static_cast<uint64_t>(INT64_MAX)) return false;
  id = static_cast<int64_t>(value);
  return true;
}

// The state reported changes between requests, so caches must not keep it. Text that is not valid
// UTF-8 gets replacement characters, where the default handler would throw.
void Answer(httplib::Response& res, const nlohmann::json& body) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJson);
}

}  // namespace

void AddFarmRoutes(httplib::Server& http, Farm& farm,
                   std::function<std::string(const httplib::Request&)> linkAuthority) {
  http.Post("/tasks/claim", [&farm, linkAuthority](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    nlohmann::json body;
    if (!ReadJson(req, res, reader, kMaxReport, body)) return;
    // Three outcomes: false is a refusal, true with an empty `answer` means no task, and true with
    // a value is sent to the worker.
    std::optional<nlohmann::json> answer;
    Refusal refusal;
    if (!farm.Claim(body, answer, refusal, linkAuthority(req))) return SetReason(res, refusal);
    if (!answer) {
      res.status = 204;  // nothing is ready: the worker asks again a little later
      return;
    }
    Answer(res, *answer);
  });
  http.Post("/tasks/([0-9]+)/(progress|done|failed)", [&farm](const httplib::Request& req, httplib::Response& res,
                                                               const httplib::ContentReader& reader) {
    int64_t id = 0;
    // Digits too large for an id name no task, so they are answered as an unknown one; -1 stands
    // in for the number that could not be held.
    if (!TaskId(req.matches[1], id)) return Refuse(req, res, &reader, kMaxReport, refusals::TaskUnknown(-1));
    nlohmann::json body, answer;
    if (!ReadJson(req, res, reader, kMaxReport, body)) return;
    Refusal refusal;
    if (!farm.Report(id, req.matches[2], body, answer, refusal)) return SetReason(res, refusal);
    Answer(res, answer);
  });
  http.Post("/tasks/([0-9]+)/preview", [&farm](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    int64_t id = 0;
    Refusal refusal;
    uint64_t length = 0;
    std::string lease;
    bool present = false;
    // A status of 0 means nothing has been refused yet, and each later check runs under that
    // condition, so the first failure is the one answered. The length is settled before `jpeg` is
    // allocated from it.
    if (!TaskId(req.matches[1], id)) refusal = refusals::TaskUnknown(-1);
    if (refusal.status == 0 && BodyLength(req, length, refusal) && length > Farm::kMaxPreview)
      refusal = refusals::PreviewTooLarge(Farm::kMaxPreview);
    if (refusal.status == 0) Param(req, "lease", true, lease, present, refusal);
    if (refusal.status != 0) return Refuse(req, res, &reader, Farm::kMaxPreview, refusal);
    std::string jpeg(static_cast<size_t>(length), '\0');
    if (!ReadBody(reader, jpeg.data(), jpeg.size(), refusal)) {
      res.set_header("Connection", "close");
      return SetReason(res, refusal);
    }
    if (!farm.Preview(id, lease, std::move(jpeg), refusal)) return SetReason(res, refusal);
    res.status = 204;
  });
  http.Post("/jobs/([^/]+)/cancel", [&farm](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    Refusal refusal;
    uint64_t length = 0;
    if (!BodyLength(req, length, refusal) || length > 0) {
      // A failed BodyLength has set its own refusal, which is kept; a status of 0 here means the
      // length was read and is above zero.
      if (refusal.status == 0) refusal = refusals::ReportInvalid("a cancel carries no body");
      return Refuse(req, res, &reader, kMaxReport, refusal);
    }
    if (!farm.Cancel(req.matches[1], refusal)) return SetReason(res, refusal);
    // The library reads a list of pairs that start with strings as an object, so job 7 gives
    // {"id":"7","state":"cancelled"}.
    Answer(res, {{"id", std::string(req.matches[1])}, {"state", "cancelled"}});
  });
  http.Get("/jobs/([^/]+)/progress", [&farm, linkAuthority](const httplib::Request& req, httplib::Response& res) {
    const auto status = farm.JobStatus(req.matches[1], linkAuthority(req));
    if (!status) return SetReason(res, refusals::JobUnknown(req.matches[1]));
    Answer(res, *status);
  });
  http.Get("/jobs/([^/]+)/preview", [&farm](const httplib::Request& req, httplib::Response& res) {
    const auto jpeg = farm.LatestPreview(req.matches[1]);
    if (!jpeg) return SetReason(res, refusals::FileUnknown());
    // The same address gives a newer picture later, so it is not cached; nosniff holds a browser
    // to the declared image type, as the bytes are not examined here.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(*jpeg, "image/jpeg");
  });
}

}  // namespace velqel
