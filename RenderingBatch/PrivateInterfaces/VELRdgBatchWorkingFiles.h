// The working directory of the recordings and the files in it. Not installed.
//
// Every file a recording produces lies in "BatchRendering" under the base directory (VELTemp,
// else the host's temporary directory, as the library saw them when it was loaded) and is
// named after the local date and time to the millisecond: "2024_03_05-14-07-09-042.lmnx". In
// test mode names come from the test-mode counter instead of the clock, and files that are to
// be discarded are moved to backup names instead of being removed.
//
// None of these operations returns an error: failures are logged and the caller goes on.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "HostFramework/VELUnicodeString.h"

namespace lre {
namespace utilities {
namespace client {

// The base directory joined with "BatchRendering".
VELUnicodeString WorkingDirectory();

// The 23-character stamp of `seconds` since 1970-01-01 00:00:00 UTC in local time, with the
// milliseconds: "%Y_%m_%d-%H-%M-%S" then "-%03u".
std::string MakeStamp(std::time_t seconds, unsigned int milliseconds);

// A full path in the working directory, named by a stamp and ".<extension>" (no extension
// when it is null), that names no entry on disk at the time of the call. The name is not
// reserved: it is free until its own file is written. The working directory is created when
// missing (a failure is logged and the path returned all the same). In test mode every
// candidate takes one value of the test-mode counter.
VELUnicodeString MakeUniquePath(const char* extension);

// Creates the directory that holds `path` and every missing directory above it. An existing
// directory is no error; a failure is logged as an error with the system's text.
void CreateParentDirectories(const VELUnicodeString& path);

// True when some entry (file, directory, link, ...) has this name. A query that fails for any
// reason counts as absent. Links are not followed, so a link whose target is missing still
// takes its name.
bool FileExists(const VELUnicodeString& path);

// Logs info "Deleting <path>", then removes the entry (a directory with everything in it; a
// missing entry is no error). In test mode the entry is moved instead to "<path>.bak", or to
// "<path>1.bak", "<path>2.bak", ... when that exists.
void DiscardFile(const VELUnicodeString& path);

// Moves `source` to `target`. A missing source is the error "Operation not permitted"; every
// failure is logged as an error with the system's text.
void RenameFile(const VELUnicodeString& source, const VELUnicodeString& target);

}  // namespace client
}  // namespace utilities
}  // namespace lre
