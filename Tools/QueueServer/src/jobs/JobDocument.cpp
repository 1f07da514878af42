/*
 * Works on job documents held as JSON: it hides their tokens, gathers the file links they hold,
 * and builds the short entry that describes a job. Both walks over a document keep their own stack
 * of pending containers instead of recursing, so deep nesting does not use up the call stack. The
 * collected links can go into a job entry as they are, or be reduced to the distinct upload ids
 * they name. Nothing is kept between calls.
 */
#include "jobs/JobDocument.h"

#include <algorithm>
#include <optional>

#include "text/Text.h"

namespace velqel {

namespace {

constexpr const char* kMaskedKey = "tokens";

}  // namespace

void MaskTokens(nlohmann::json& document) {
  std::vector<nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        nlohmann::json& member = it.value();
        // A null or empty value stays as it is, so the masked document still shows that no token
        // was given.
        const bool none = member.is_null() || (member.is_string() && member.get_ref<const std::string&>().empty());
        if (it.key() == kMaskedKey) {
          if (!none) member = "***";
        } else if (member.is_structured()) {
          // A masked member is never pushed: the assignment above destroys whatever it contained,
          // and a pointer into it would dangle.
          pending.push_back(&member);
        }
      }
    } else if (value->is_array()) {
      for (nlohmann::json& element : *value) {
        if (element.is_structured()) pending.push_back(&element);
      }
    }
  }
}

// Repeated links are kept. On failure `links` still holds those found before the bad member, so
// the caller must not take it as complete.
bool CollectFileLinks(const nlohmann::json& document, std::vector<std::string>& links,
                      std::string& why) {
  // Depth first in document order: the children of a container are pushed last to first.
  std::vector<const nlohmann::json*> pending{&document};
  std::vector<const nlohmann::json*> children;
  while (!pending.empty()) {
    const nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      const auto file = value.find("file");
      if (file != value.end()) {
        std::string link;
        std::string reason;
        if (!FromCodeUnits(*file, link, reason)) {
          why = "a \"file\" member " + reason;
          return false;
        }
        links.push_back(std::move(link));
      }
    }
    if (!value.is_structured()) continue;
    children.clear();
    for (const auto& child : value) {
      if (child.is_structured()) children.push_back(&child);
    }
    // With children a and b, b is pushed first and a is popped first, so everything under a is
    // visited before b.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return true;
}

nlohmann::json MakeJobEntry(const std::string& id, const std::string& time,
                           const std::string& state, const nlohmann::json& document,
                           const std::vector<std::string>& links) {
  nlohmann::json entry;
  entry["id"] = id;
  entry["time"] = time;
  entry["state"] = state;
  const auto alias = document.find("alias");
  if (alias != document.end()) {
    std::string text;
    std::string why;
    if (alias->is_string()) {
      entry["alias"] = *alias;
    } else if (FromCodeUnits(*alias, text, why)) {
      // An alias that cannot be converted is left out of the entry, and `why` is dropped; the
      // entry is still made.
      entry["alias"] = text;
    }
  }
  for (const char* key : {"user", "organization"}) {
    const auto member = document.find(key);
    if (member != document.end() && member->is_string()) entry[key] = *member;
  }
  entry["files"] = links;
  return entry;
}

namespace {

// The upload id that a link's path names ("/files/<id>/...").
std::optional<std::string> UploadIdOfLink(const std::string& link) {
  static const std::string kFiles = "/files/";
  const size_t scheme = link.find("://");
  const size_t pathStart = link.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart == std::string::npos || link.compare(pathStart, kFiles.size(), kFiles) != 0) return std::nullopt;
  const size_t idStart = pathStart + kFiles.size();
  const size_t idEnd = link.find('/', idStart);
  // The id must be followed by a slash; a link that ends right after it yields nothing.
  if (idEnd == std::string::npos) return std::nullopt;
  std::string id = link.substr(idStart, idEnd - idStart);
  if (!IsLowerHex(id, 32)) return std::nullopt;
  return id;
}

}  // namespace

std::vector<std::string> UploadIdsOfLinks(const std::vector<std::string>& links) {
  std::vector<std::string> ids;
  for (const std::string& link : links) {
    if (std::optional<std::string> id = UploadIdOfLink(link)) ids.push_back(std::move(*id));
  }
  // std::unique drops only adjacent duplicates, hence the sort; the ids come back in sorted order,
  // not in that of the links.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace velqel
