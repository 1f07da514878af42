// lmnx-inspect: prints a renderer batch file as one JSON document.
//
//   lmnx-inspect [--brief] [--resolve] FILE
//
// The document holds the header, the meshes, the scenes, the render steps, the final line and
// whether the file is complete. --brief replaces the bulk arrays (geometry, buffer contents) by
// their size; --resolve fills every scene object's geometry in from its mesh.
// Exit status: 0 for a complete file, 1 for an incomplete one (the document shows what it
// holds), 2 when the file cannot be read, is damaged or is not a batch file, or for bad usage.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "lmnx/BatchReader.h"

namespace {

constexpr const char* kUsage = "usage: lmnx-inspect [--brief] [--resolve] FILE\n";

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
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
    } else if (std::strcmp(argv[i], "--resolve") == 0) {
      resolve = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (!path) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  lmnx::Result<lmnx::BatchContents> read = lmnx::readBatchFile(path);
  if (!read.success()) {
    std::fprintf(stderr, "lmnx-inspect: %s: %s\n", path, read.errorText().c_str());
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
    std::fprintf(stderr, "lmnx-inspect: %s is incomplete: %s\n", path, contents.incompleteReason.c_str());
    return 1;
  }
  return 0;
}
