// What the server reads in a job document: the "file" links it names, the uploads they are, the
// listing entry, and the credentials that are never served.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velqel {

// Collects the "file" members of every object in `document`, at any depth, as UTF-8 links, in
// document order. Fails with the reason when one is not a code-unit array. Walks the document
// without recursion, so any depth the parser took is safe.
bool CollectFileLinks(const nlohmann::json& document, std::vector<std::string>& links,
                      std::string& why);

// Replaces, at any depth, the value of every member named "tokens" (the credentials of a
// renderer's service) by "***"; an empty string and null stay as they are, to tell that there
// are none. Walks the document without recursion.
void MaskTokens(nlohmann::json& document);

// The upload ids that `links` name by their path ("/files/<id>/..."), whatever their authority
// (the port a job was posted to may not be the one the server listens on now), sorted, each once.
std::vector<std::string> UploadIdsOfLinks(const std::vector<std::string>& links);

// A job's entry in the listing: {"id", "time", "state", "alias", "user", "organization", "files"}.
nlohmann::json MakeJobEntry(const std::string& id, const std::string& time, const std::string& state,
                            const nlohmann::json& document, const std::vector<std::string>& links);

}  // namespace velqel
