// A fresh folder under the temporary directory, removed with everything in it at the end, and
// reading files and folders back.
#pragma once

#include <string>
#include <vector>

namespace rdgtest {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to the file `name` in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The names of a folder's entries, sorted, "." and ".." left out; empty when it does not exist.
std::vector<std::string> List(const std::string& folder);

}  // namespace rdgtest
