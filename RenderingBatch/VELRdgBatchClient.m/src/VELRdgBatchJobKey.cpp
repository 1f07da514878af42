// The client's side of the job-key extension and of the farm's: the servers' offers and new keys.
#include "VELRdgBatchJobKey.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <map>
#include <set>

#include "velqel/WireText.h"

namespace lre {
namespace utilities {
namespace client {

namespace {

struct Offers {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> servers;  // the tokens of each one's latest answer
};

// Never destroyed: requests may still run on other threads while the process ends.
Offers& KnownOffers() {
  static Offers* const offers = new Offers();
  return *offers;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool OffersJobKey(const char* value) { return OffersToken(value, velqel::wire::kJobKeyToken); }

bool OffersToken(const char* value, const char* token) {
  if (value == nullptr) return false;
  const size_t tokenLength = std::strlen(token);
  const char* at = value;
  while (*at != '\0') {
    while (IsBlank(*at)) ++at;
    const char* const start = at;
    while (*at != '\0' && *at != ',') ++at;
    const char* end = at;
    while (end > start && IsBlank(end[-1])) --end;
    if (static_cast<size_t>(end - start) == tokenLength &&
        std::strncmp(start, token, tokenLength) == 0) {
      return true;
    }
    if (*at == ',') ++at;
  }
  return false;
}

void NoteJobKeyOffer(const std::string& server, const char* extensions) {
  Offers& offers = KnownOffers();
  std::set<std::string> tokens;
  for (const char* token : {velqel::wire::kJobKeyToken, velqel::wire::kFarmToken})
    if (OffersToken(extensions, token)) tokens.insert(token);
  const std::lock_guard<std::mutex> lock(offers.mutex);
  if (tokens.empty()) {
    offers.servers.erase(server);
  } else {
    offers.servers[server] = std::move(tokens);
  }
}

bool Offered(const std::string& server, const char* token) {
  Offers& offers = KnownOffers();
  const std::lock_guard<std::mutex> lock(offers.mutex);
  const auto found = offers.servers.find(server);
  return found != offers.servers.end() && found->second.count(token) != 0;
}

bool JobKeyOffered(const std::string& server) { return Offered(server, velqel::wire::kJobKeyToken); }

std::string NewJobKey() {
  // The system's random source for every key: keys of clients on many machines must not meet,
  // which a generator seeded once from a few bytes would not promise.
  static const char kDigits[] = "0123456789abcdef";
  std::random_device source;
  std::string key;
  for (int word = 0; word < 4; ++word) {
    const uint32_t bits = source();
    for (int shift = 28; shift >= 0; shift -= 4) key += kDigits[(bits >> shift) & 0xF];
  }
  return key;
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
