// Processes of the local machine: listing, executable names, and starting programs.
//
// Programs are started from an argument list, never through a shell, and detached: the started
// program is not a child of the caller, so it leaves no zombie behind and outlives the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vel {
namespace sys {

// Identifiers of running processes, at most maxCount of them, in the system's listing order.
// False when the listing cannot be read.
bool ListProcesses(std::vector<uint32_t>& ids, size_t maxCount);

// The base name of the process's executable. False when it cannot be read (the process is gone
// or belongs to someone the caller may not inspect).
bool GetProcessExecutableName(uint32_t processId, std::string& name);

enum class WindowMode {
  kHidden,  // standard output and error go to /dev/null
  kShown,   // the program writes to the caller's terminal, or else to a log file
  kLogged,  // standard output and error go to the log file, never to the caller's terminal
};

// Starts `program` with `arguments` (without argv[0]), detached, standard input from /dev/null,
// with no signal blocked and every signal at its default action (whatever the calling thread
// blocks or the caller ignores). A program name without '/' is looked up on PATH. Shown, each of
// the program's standard output and error is the caller's own when that is a terminal; any other
// (a pipe, a file) is never handed over, so that a caller whose output goes into a pipe is not
// kept from finishing by the program: it goes to `logPath` instead (appended; created readable
// by the owner only when missing), or to /dev/null when `logPath` is empty. `usedLog` (may be
// null) tells whether `logPath` received a stream. Logged, both streams go to `logPath` whatever
// the caller's are (to /dev/null when it is empty). Returns 0 when the program was started,
// otherwise the errno value of what failed (for example ENOENT when it does not exist).
// `environment` holds "NAME=value" entries added to the caller's environment for the program
// only; an entry replaces a variable of the same name. An entry without '=' or with an empty
// name is refused with EINVAL and nothing is started.
int LaunchDetached(const std::string& program, const std::vector<std::string>& arguments, WindowMode mode,
                   const std::string& logPath = std::string(), bool* usedLog = nullptr,
                   const std::vector<std::string>& environment = {});

}  // namespace sys
}  // namespace vel
