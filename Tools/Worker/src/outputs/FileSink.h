// A file that appears under its final name only once it is complete.
//
// FileSink writes into a temporary file beside the final one (same folder, so the rename is
// atomic) and renames it over the final name in commit(), after flushing it to the disk. A sink
// that is destroyed without a successful commit() removes its temporary file: a failed write
// (the disk full, the file size limit) never leaves a half file under either name. The first
// failing write is remembered with its system error, and every later call fails with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "outputs/Status.h"

namespace qelworker {

class FileSink {
 public:
  FileSink() = default;
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Makes the temporary file for `finalPath`. Fails when the folder cannot take a new file.
  Status open(const std::string& finalPath);
  // Appends at the current position (or overwrites after seek()).
  bool write(const void* data, size_t size);
  bool seek(uint64_t position);
  bool seekEnd();
  uint64_t tell();
  // Flushes, syncs and renames the file over the final name.
  Status commit();
  // Removes the temporary file; also done by the destructor when not committed.
  void discard();

  // The path being written (the temporary file's), for libraries that open files by name.
  const std::string& temporaryPath() const { return temporaryPath_; }
  const std::string& finalPath() const { return finalPath_; }
  // Why the first failing call failed, or empty.
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  // Records a failure that happened outside the sink (an encoder's own), unless one is known.
  void fail(const std::string& reason);

 private:
  void failWithErrno(const char* what);

  std::FILE* file_ = nullptr;
  std::string finalPath_;
  std::string temporaryPath_;
  std::string error_;
};

// Writes `size` bytes as the whole content of `path` through a FileSink.
Status writeFileAtomically(const std::string& path, const void* data, size_t size);

}  // namespace qelworker
