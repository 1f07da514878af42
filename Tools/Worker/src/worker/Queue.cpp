/*
 * Speaks HTTP to the queue server over one kept-alive client, which a mutex gives to one request
 * at a time. A claim brings back a task with its lease; reports and previews send that lease along
 * and turn the server's answer into a ReportAnswer. Inputs are downloaded into a cache folder,
 * checked while they stream in, and named by hash and size. A cache hit renews the file's
 * modification time, and trimming deletes by that time, oldest first.
 */
#include "worker/Queue.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <httplib.h>

#include "velqel/WireText.h"

namespace qelworker {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJson = "application/json";

// The text becomes part of a file name in the cache, so only 32 lowercase hex digits pass.
bool IsHash(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string ReasonOf(const httplib::Result& result) {
  if (!result) return "the queue server does not answer (" + httplib::to_string(result.error()) + ")";
  std::string body = result->body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return "HTTP " + std::to_string(result->status) + (body.empty() ? "" : ": " + body.substr(0, 500));
}

}  // namespace

// The scheme may be left out, and slashes at the end are ignored. The last colon splits host from
// port, and brackets are taken off the host: in "[HOST]:80" the colon is at 6, so the host is the
// 4 characters from 1. On failure `host` may already be changed, while `port` is set only on
// success.
Status Queue::Parse(const std::string& url, std::string& host, int& port) {
  static const std::string kScheme = "http://";
  std::string rest = url.compare(0, kScheme.size(), kScheme) == 0 ? url.substr(kScheme.size()) : url;
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t colon = rest.rfind(':');
  const bool bracketed = !rest.empty() && rest[0] == '[';
  if (rest.empty() || rest.find('/') != std::string::npos || colon == std::string::npos ||
      (bracketed && rest[colon - 1] != ']')) {
    return Status::failure("the queue " + url + " is not http://HOST:PORT");
  }
  host = bracketed ? rest.substr(1, colon - 2) : rest.substr(0, colon);
  const std::string digits = rest.substr(colon + 1);
  // At most five digits are let through before std::stoi runs, so it cannot overflow; 99999 still
  // parses and then fails the range test.
  if (host.empty() || digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(digits) == 0 || std::stoi(digits) > 65535) {
    return Status::failure("the queue " + url + " is not http://HOST:PORT with a port from 1 to 65535");
  }
  port = std::stoi(digits);
  return Status();
}

// The client is built from the members, not the parameters, because `host` has been moved from by
// then. This needs host_ and port_ declared before client_ in the class.
Queue::Queue(std::string host, int port)
    : host_(std::move(host)), port_(port), client_(std::make_unique<httplib::Client>(host_, port_)) {
  client_->set_connection_timeout(5);
  client_->set_read_timeout(60);
  client_->set_write_timeout(60);
  client_->set_keep_alive(true);
  // A request's head and body go in two writes; without this the second waits for the ACK of
  // the first (about 40 ms a report).
  client_->set_tcp_nodelay(true);
  client_->set_default_headers({{"User-Agent", "VELQelWorker"}});
}

// Defined here because the header only declares httplib::Client, and unique_ptr needs the complete
// type to delete it.
Queue::~Queue() = default;

Status Queue::Claim(const std::string& worker, const std::vector<std::string>& kinds,
                    std::optional<nlohmann::json>& task) {
  task.reset();
  const nlohmann::json body = {{"protocol", kWorkerProtocol}, {"worker", worker}, {"kinds", kinds}};
  std::lock_guard<std::mutex> lock(mutex_);
  const auto result = client_->Post("/tasks/claim", body.dump(), kJson);
  if (!result) return Status::failure(ReasonOf(result));
  if (result->status == 204) return Status();
  if (result->status != 200) {
    if (result->status == 404) {
      return Status::failure("what answers at " + host_ + ":" + std::to_string(port_) +
                             " runs no farm (HTTP 404 for a claim): is it this project's queue server?");
    }
    return Status::failure("the queue server refused the claim: " + ReasonOf(result));
  }
  // With exceptions switched off, a body that is not JSON gives a discarded value, which is no
  // object and so fails the next test.
  nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("task") || !answer["task"].is_object() || !answer.contains("lease") ||
      !answer["lease"].is_string()) {
    return Status::failure("the queue server's claim answer is not a task");
  }
  task = std::move(answer);
  return Status();
}

ReportAnswer Queue::Report(int64_t id, const std::string& lease, const std::string& kind, nlohmann::json body,
                           std::string& why) {
  body["lease"] = lease;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto result = client_->Post("/tasks/" + std::to_string(id) + "/" + kind, body.dump(), kJson);
  if (!result) {
    why = ReasonOf(result);
    return ReportAnswer::Unreachable;
  }
  if (result->status == 200) return ReportAnswer::Accepted;
  why = ReasonOf(result);
  const std::string code = result->get_header_value(velqel::wire::kRefusalHeader);
  if (code == "lease-lost") return ReportAnswer::Lost;
  if (code == "task-cancelled") return ReportAnswer::Cancelled;
  return ReportAnswer::Refused;
}

ReportAnswer Queue::Preview(int64_t id, const std::string& lease, const std::vector<uint8_t>& jpeg, std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The body is the JPEG itself, so the lease travels in the query, percent-encoded.
  const auto result =
      client_->Post("/tasks/" + std::to_string(id) + "/preview?lease=" + velqel::wire::PercentEncode(lease),
                    reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
  if (!result) {
    why = ReasonOf(result);
    return ReportAnswer::Unreachable;
  }
  if (result->status == 204) return ReportAnswer::Accepted;
  why = ReasonOf(result);
  return result->get_header_value(velqel::wire::kRefusalHeader) == "lease-lost" ? ReportAnswer::Lost
                                                                                  : ReportAnswer::Refused;
}

Status Queue::Fetch(const std::string& link, const std::string& hash, uint64_t size, const std::string& cache,
                    std::string& path) {
  if (!IsHash(hash)) return Status::failure("the input " + link + " has no content hash");
  // A hit is judged by size alone, without hashing again: a download gets this name only after its
  // hash and size have matched.
  const fs::path final = fs::path(cache) / (hash + "-" + std::to_string(size));
  std::error_code ec;
  if (fs::is_regular_file(final, ec) && fs::file_size(final, ec) == size) {
    fs::last_write_time(final, fs::file_time_type::clock::now(), ec);  // used now: trimmed last
    path = final.string();
    return Status();
  }
  // Only links to the queue itself are fetched: a task names the files the server holds.
  std::string linkHost;
  int linkPort = 0;
  const size_t pathStart = link.find('/', link.find("://") == std::string::npos ? 0 : link.find("://") + 3);
  // Of the link's address only the port is compared. Only its path is requested, through client_,
  // so the request goes to host_ whatever host the link names.
  if (pathStart == std::string::npos || !Parse(link.substr(0, pathStart), linkHost, linkPort) || linkPort != port_) {
    return Status::failure("the input " + link + " is not a file of the queue server");
  }
  std::random_device random;
  // The partial file lies in the cache folder itself, so that the rename at the end stays within
  // one file system; the random suffix keeps two downloads of the same input apart.
  const fs::path part = fs::path(cache) / ("." + hash + ".part-" + std::to_string(random()));
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::failure("cannot write in the cache " + cache + ": " + std::strerror(errno));
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  uint64_t received = 0;
  int writeError = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  const httplib::Result result = client_->Get(link.substr(pathStart), [&](const char* data, size_t length) {
      received += length;
      // Tested before the write, so no more than `size` bytes reach the disk. Returning false
      // makes the client abort the transfer.
      if (received > size) return false;
      XXH3_128bits_update(state, data, length);
      for (size_t done = 0; done < length;) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          writeError = errno;
          return false;
        }
        done += static_cast<size_t>(n);
      }
      return true;
    });
  lock.unlock();
  const std::string got = velqel::wire::ContentHashText(XXH3_128bits_digest(state));
  XXH3_freeState(state);
  // The bytes are flushed to disk before the rename gives them the name that later calls accept by
  // size. The error is saved before close, which may change errno.
  const bool synced = writeError == 0 && ::fsync(fd) == 0;
  if (!synced && writeError == 0) writeError = errno;
  ::close(fd);
  std::string failure;
  // The order matters: a write error or too many bytes abort the transfer, so `result` holds an
  // error as well, and testing it first would hide the real cause. The hash is compared only for
  // status 200, as any other body is the server's message and not the file.
  if (writeError != 0) {
    failure = "cannot write the input " + link + " into the cache: " + std::strerror(writeError);
  } else if (received > size || (result && result->status == 200 && (received != size || got != hash))) {
    failure = "the input " + link + " does not match its content hash (" + std::to_string(received) +
              (received > size ? " bytes or more" : " bytes") + ", hash " +
              got + " where the task names " + std::to_string(size) + " bytes, hash " + hash + ")";
  } else if (!result || result->status != 200) {
    failure = "cannot fetch the input " + link + ": " + ReasonOf(result);
  }
  // A rename replaces a file already there in one step, so a reader finds either the old or the
  // new one, whole.
  if (!failure.empty() || ::rename(part.c_str(), final.c_str()) != 0) {
    if (failure.empty()) failure = "cannot keep the input " + link + " in the cache: " + std::strerror(errno);
    ::unlink(part.c_str());
    return Status::failure(failure);
  }
  path = final.string();
  return Status();
}

// With files of 40, 30 and 50 bytes from oldest to newest and a limit of 90, the total of 120
// drops to 80 once the first is gone, and the other two stay. A folder that cannot be listed
// yields no entries, so nothing is removed.
void Queue::TrimCache(const std::string& cache, uint64_t limit) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(cache, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    total += entry.file_size(ec);
    files.emplace_back(entry.last_write_time(ec), entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& [time, path] : files) {
    if (total <= limit) break;
    const uint64_t size = fs::file_size(path, ec);
    // A file that cannot be removed still counts, and the next oldest is tried. The std::min keeps
    // the unsigned total from wrapping below zero if the size has changed since the listing or
    // could not be read.
    if (fs::remove(path, ec)) total -= std::min(total, size);
  }
}

}  // namespace qelworker
