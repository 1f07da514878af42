// The client's side of the job-key extension (docs/queue-protocol.md, "Exact repeats of a job"):
// which servers offer it, and the key of one job post. Not installed.
#pragma once

#include <string>

namespace lre {
namespace utilities {
namespace client {

// Whether a VELQel-Extensions value (a comma-separated list, blanks around tokens allowed) holds
// the token "job-key"; other tokens are ignored, the case matters.
bool OffersJobKey(const char* value);
// Whether such a value holds `token`.
bool OffersToken(const char* value, const char* token);
// Whether the latest answer of `server` offered the extension `token` ("job-key", "farm").
bool Offered(const std::string& server, const char* token);

// The process-wide memory of the servers' offer of job keys, by "host:port", as the latest
// answer of each server gave it (`extensions` is its VELQel-Extensions value, null when it had
// none); safe to use from several threads.
void NoteJobKeyOffer(const std::string& server, const char* extensions);
bool JobKeyOffered(const std::string& server);

// A new key for one job post: 32 random hexadecimal digits, a new one on every call.
std::string NewJobKey();

}  // namespace client
}  // namespace utilities
}  // namespace lre
