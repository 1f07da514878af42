/*
 * Turns successive listings of the queue into changes: jobs that appeared, changed state or
 * vanished. Update builds a fresh map from the listing, compares it with the map kept from the
 * call before and swaps it in at the end, so a rejected listing leaves the old map as the basis
 * for the next call. Describe words one change as a line and masks control bytes only there;
 * stored texts stay as the server sent them.
 */
#include "JobStates.h"

namespace velqel {

namespace {

std::string StringMember(const nlohmann::json& entry, const char* key, const std::string& fallback) {
  const auto member = entry.find(key);
  return member != entry.end() && member->is_string() ? member->get<std::string>() : fallback;
}

std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return shown;
}

}  // namespace

bool JobStates::Update(const nlohmann::json& listing, std::vector<JobChange>& changes, std::string& why) {
  changes.clear();
  const auto jobs = listing.is_object() ? listing.find("jobs") : listing.end();
  if (!listing.is_object() || jobs == listing.end() || !jobs->is_array()) {
    why = "the listing has no array \"jobs\"";
    return false;
  }
  std::map<std::string, Seen> now;
  for (const auto& entry : *jobs) {
    if (!entry.is_object()) continue;
    const std::string id = StringMember(entry, "id", "");
    // The first entry with an id wins, so one listing yields at most one change per job.
    if (id.empty() || now.count(id)) continue;
    Seen seen{StringMember(entry, "alias", ""), StringMember(entry, "state", "?")};
    const auto before = jobs_.find(id);
    if (before == jobs_.end()) {
      changes.push_back({id, seen.alias, "", seen.state});
    } else if (before->second.state != seen.state) {
      changes.push_back({id, seen.alias, before->second.state, seen.state});
    }
    now.emplace(id, seen);
  }
  // A vanished job is reported with its last known alias and state.
  for (const auto& job : jobs_) {
    if (!now.count(job.first)) changes.push_back({job.first, job.second.alias, job.second.state, ""});
  }
  jobs_.swap(now);
  return true;
}

std::string Describe(const JobChange& change) {
  std::string line = "job " + Printable(change.id);
  if (!change.alias.empty()) line += " (" + Printable(change.alias) + ")";
  line += ": ";
  if (change.state.empty()) return line + "removed";
  if (!change.previous.empty()) line += Printable(change.previous) + " -> ";
  return line + Printable(change.state);
}

}  // namespace velqel
