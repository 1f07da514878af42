// The jobs a queue server listed last, and the changes a new listing brings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velqel {

struct JobChange {
  std::string id;
  std::string alias;     // empty when the server gave none
  std::string previous;  // empty when the job is new
  std::string state;     // empty when the job left the listing
};

class JobStates {
 public:
  // Reads a listing {"jobs": [{"id": ..., "state": ..., "alias": ...}, ...]}. Entries without a
  // string "id" are skipped; a missing or non-string "state" counts as "?". False, with the
  // reason and nothing changed, when the listing has no array "jobs".
  bool Update(const nlohmann::json& listing, std::vector<JobChange>& changes, std::string& why);

 private:
  struct Seen {
    std::string alias;
    std::string state;
  };
  std::map<std::string, Seen> jobs_;
};

// One line for a change: "job <id> (<alias>): <state>", "job <id> (<alias>): <old> -> <new>"
// or "job <id> (<alias>): removed"; without " (<alias>)" when the alias is empty. Control
// characters of the server's texts are shown as '?', so that no listing can steer the terminal.
std::string Describe(const JobChange& change);

}  // namespace velqel
