// The command-line convention shared by the programs shipped beside the library (the queue
// server, the queue monitor, the batch inspector and the demo host):
//
//   - every option is accepted with one dash and with two: -port 10001, --port 10001;
//   - an option that takes a value also takes it joined with '=' in the two-dash form:
//     --port=10001 (the one-dash form keeps the value in the next argument only, so that
//     "-cache a=b" stays a folder named "a=b");
//   - -h, -help, --help ask for the usage; -version, --version for "<command> <version>";
//   - "--" ends the options: what follows is operands, even when it starts with a dash;
//   - an unknown option, a missing value or a value given to a flag is a usage error, which
//     names the argument as written; the programs exit with 2 for it.
//
// Header only: each program reads its own options through ReadOptions and prints with
// the helpers below, so the four programs word their messages alike.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#ifndef RDG_VERSION
#error "RDG_VERSION (the project's version) must be defined by the build"
#endif

namespace rdgtools {

inline constexpr const char* kVersion = RDG_VERSION;

struct OptionRule {
  const char* name;  // without dashes, for example "port"
  bool takesValue;
};

struct Argument {
  std::string name;     // the option's name without dashes; empty for an operand
  std::string spelled;  // the option as written, without "=value" ("-port", "--port")
  std::string value;    // the option's value, or the operand
};

enum class ReadOutcome { kDone, kHelp, kVersion, kBad };

// Reads argv[1..] and hands each option and operand in order to `handle`, which returns an
// empty string to go on, or the reason (one sentence, without the program's name) why the
// command line is wrong. kHelp and kVersion are returned as soon as such an option is met;
// kBad with `error` set as soon as anything is wrong.
inline ReadOutcome ReadOptions(int argc, char** argv, const std::vector<OptionRule>& rules,
                               const std::function<std::string(const Argument&)>& handle, std::string& error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    Argument argument;
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      argument.value = word;
      error = handle(argument);
      if (!error.empty()) return ReadOutcome::kBad;
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const bool twoDashes = word.compare(0, 2, "--") == 0;
    std::string name = word.substr(twoDashes ? 2 : 1);
    argument.spelled = word;
    bool joined = false;
    if (twoDashes) {
      const size_t equals = name.find('=');
      if (equals != std::string::npos) {
        argument.value = name.substr(equals + 1);
        name.erase(equals);
        argument.spelled = "--" + name;
        joined = true;
      }
    }
    if (name == "h" || name == "help" || name == "version") {
      if (joined) {
        error = "the option '" + argument.spelled + "' takes no value";
        return ReadOutcome::kBad;
      }
      return name == "version" ? ReadOutcome::kVersion : ReadOutcome::kHelp;
    }
    const OptionRule* rule = nullptr;
    for (const OptionRule& candidate : rules) {
      if (name == candidate.name) rule = &candidate;
    }
    if (rule == nullptr) {
      error = "unknown option '" + argument.spelled + "'";
      return ReadOutcome::kBad;
    }
    argument.name = name;
    if (rule->takesValue && !joined) {
      if (i + 1 >= argc) {
        error = "the option '" + argument.spelled + "' needs a value";
        return ReadOutcome::kBad;
      }
      argument.value = argv[++i];
    } else if (!rule->takesValue && joined) {
      error = "the option '" + argument.spelled + "' takes no value";
      return ReadOutcome::kBad;
    }
    error = handle(argument);
    if (!error.empty()) return ReadOutcome::kBad;
  }
  return ReadOutcome::kDone;
}

// "<command> <version>" on standard output.
inline void PrintVersion(const char* command) { std::printf("%s %s\n", command, kVersion); }

// A usage error on standard error: "<prefix>: <error>", the synopsis, and where the full usage
// is. Returns the exit status of a usage error, 2.
inline int UsageError(const char* prefix, const char* command, const std::string& error, const char* synopsis) {
  std::fprintf(stderr, "%s: %s\n%sRun '%s --help' for every option.\n", prefix, error.c_str(), synopsis, command);
  return 2;
}

// What a program does with an outcome of ReadOptions when it has nothing else to do first:
// prints the usage or the version (exit 0) or the error (exit 2). Returns -1 for kDone: go on.
inline int Conclude(ReadOutcome outcome, const char* prefix, const char* command, const std::string& error,
                    const std::string& usage, const char* synopsis) {
  switch (outcome) {
    case ReadOutcome::kHelp:
      std::fputs(usage.c_str(), stdout);
      return 0;
    case ReadOutcome::kVersion:
      PrintVersion(command);
      return 0;
    case ReadOutcome::kBad:
      return UsageError(prefix, command, error, synopsis);
    case ReadOutcome::kDone:
      break;
  }
  return -1;
}

}  // namespace rdgtools
