// Runs a program in a child process with a changed environment and captures its output.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rdgtest {

struct ChildResult {
  int exitCode = -1;  // the exit status, or -1 when the child was killed by a signal
  int signal = 0;     // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;
};

// An environment change: a value sets the variable, std::nullopt removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// Runs `program` with `args` (without argv[0]) in the current environment changed by `env`,
// waits for it and returns what it wrote. Never goes through a shell.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<EnvChange>& env = {});

// Splits text into lines (without their line ends).
std::vector<std::string> Lines(const std::string& text);

}  // namespace rdgtest
