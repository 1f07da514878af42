// Pieces shared by the fuzz targets: a scratch folder for the inputs that must be files, the
// library's log lines formatted but thrown away, and stopping on a broken promise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>

#include <unistd.h>

namespace rdgfuzz {

// A folder of this process for the input files, in memory when /dev/shm is there, removed when
// the run ends (libFuzzer ends a finished run with exit; a crash leaves it behind).
inline const std::string& ScratchFolder() {
  static const std::string* folder = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    auto* path = new std::string(base + "/rdg-fuzz-XXXXXX");  // outlives the exit handlers
    if (::mkdtemp(path->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(ScratchFolder(), error);
    });
    return path;
  }();
  return *folder;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Every log line of the library is still formatted, then dropped, so that millions of inputs
// do not flood the terminal.
inline void SilenceStandardOutput() {
  struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  static Discard discard;
  std::cout.rdbuf(&discard);
}

// Where broken promises are reported: standard error as it was when the target started, also
// when libFuzzer closes it for the code under test (-close_fd_mask=2, for code that writes a
// warning per input).
inline int& ReportDescriptor() {
  static int descriptor = ::dup(2);
  return descriptor;
}

// A broken promise of the code under test: reported, then the process aborts, which libFuzzer
// records as a crash with its input.
[[noreturn]] inline void Broken(const std::string& what) {
  const std::string line = "broken: " + what + "\n";
  if (::write(ReportDescriptor(), line.data(), line.size()) < 0) std::abort();
  std::abort();
}

}  // namespace rdgfuzz
