// lmnx-inspect: prints a renderer batch file as one JSON document.
//
//   lmnx-inspect [--brief] [--resolve] [--] FILE
//
// The document holds the header, the meshes, the scenes, the render steps, the final line and
// whether the file is complete. --brief replaces the bulk arrays (geometry, buffer contents) by
// their size; --resolve fills every scene object's geometry in from its mesh.
// Exit status: 0 for a complete file, 1 for an incomplete one (the document shows what it
// holds), 2 when the file cannot be read, is damaged or is not a batch file, or for bad usage.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ToolOptions.h"
#include "lmnx/BatchReader.h"

namespace {

constexpr const char* kCommand = "lmnx-inspect";

constexpr const char* kSynopsis = "usage: lmnx-inspect [--brief] [--resolve] FILE\n";

constexpr const char* kDescription =
    "Prints a batch file of the Lumenix renderer as one JSON document on standard output: the\n"
    "header, the meshes, the scenes, the render steps, the final line and whether the file is\n"
    "complete.\n"
    "  --brief      replace the bulk arrays (geometry, buffer contents) by their size\n"
    "               (default: print them whole, in base64)\n"
    "  --resolve    fill every scene object's geometry in from its mesh (default: as stored)\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "Every option may also be written with one dash (-brief); \"--\" ends the options, for a FILE\n"
    "whose name starts with a dash.\n"
    "Exit status: 0 for a complete file, 1 for an incomplete one (the document shows what it\n"
    "holds), 2 when the file cannot be read, is damaged or is not a batch file, or for bad usage.\n";

void abbreviate(nlohmann::json& value) {
  static const char* const kBulk[] = {"positions", "normals", "indices", "data"};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool bulk = false;
      for (const char* key : kBulk) bulk = bulk || it.key() == key;
      if (bulk && it->is_string()) {
        const size_t bytes = it->get_ref<const std::string&>().size() / 4 * 3;
        *it = "(base64, about " + std::to_string(bytes) + " bytes)";
      } else {
        abbreviate(*it);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) abbreviate(item);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = false;
  bool resolve = false;
  std::string path;
  std::string error;
  const rdgtools::ReadOutcome outcome = rdgtools::ReadOptions(
      argc, argv, {{"brief", false}, {"resolve", false}},
      [&](const rdgtools::Argument& argument) -> std::string {
        if (argument.name == "brief") {
          brief = true;
        } else if (argument.name == "resolve") {
          resolve = true;
        } else if (path.empty()) {
          path = argument.value;
        } else {
          return "one FILE only, not also '" + argument.value + "'";
        }
        return {};
      },
      error);
  const int concluded =
      rdgtools::Conclude(outcome, kCommand, kCommand, error, std::string(kSynopsis) + kDescription, kSynopsis);
  if (concluded >= 0) return concluded;
  if (path.empty()) return rdgtools::UsageError(kCommand, kCommand, "no FILE given", kSynopsis);

  lmnx::Result<lmnx::BatchContents> read = lmnx::readBatchFile(path);
  if (!read.success()) {
    std::fprintf(stderr, "lmnx-inspect: %s: %s\n", path.c_str(), read.errorText().c_str());
    return 2;
  }
  const lmnx::BatchContents& contents = read.value();
  nlohmann::json document = contents.toJson();
  if (resolve) {
    for (size_t i = 0; i < contents.scenes.size(); ++i) document["scenes"][i] = contents.resolvedScene(i);
  }
  if (brief) abbreviate(document);
  std::cout << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  std::cout.flush();
  if (!contents.complete) {
    std::fprintf(stderr, "lmnx-inspect: %s is incomplete: %s\n", path.c_str(), contents.incompleteReason.c_str());
    return 1;
  }
  return 0;
}
