// The working directory of the recordings and the files in it. Not installed.
//
// Every file a recording produces lies in "BatchRendering" under the base directory (VELTemp,
// else the host's temporary directory, as the library saw them when it was loaded) and is
// named after the local date and time to the millisecond: "2024_03_05-14-07-09-042.lmnx". In
// test mode names come from the test-mode counter instead of the clock, and files that are to
// be discarded are moved to backup names instead of being removed.
//
// The base directory is shared by every user of the machine; "BatchRendering" itself is the
// user's own (rights for the owner only), and each name is reserved by creating its file, so
// that no other recording, of this process or another, is given it and no link planted under
// it is followed.
//
// Failures are logged; only the operations that say so report them.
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

// Makes the working directory when it is missing (the folders above it as needed, itself with
// rights for its owner only), and checks that an existing one is a real directory of this
// process's user. False, with an error logged, when it cannot be made or is not such a
// directory: nothing may be written into it then.
bool EnsureWorkingDirectory();

// A full path in the working directory, named by a stamp and ".<extension>" (no extension
// when it is null), whose file this call has just created, empty and readable and writable by
// the owner only: the name is reserved for the caller, who may open the file again and write
// it. A candidate that names an existing entry (a link included) is skipped for the next one.
// Empty, with an error logged, when the working directory cannot be used or the file cannot be
// created for another reason than an existing entry. In test mode every candidate takes one
// value of the test-mode counter.
VELUnicodeString MakeUniquePath(const char* extension);

// Creates the directory that holds `path` and every missing directory above it (the working
// directory as EnsureWorkingDirectory makes it). An existing directory is no error; false on a
// failure, logged as an error with the system's text.
bool CreateParentDirectories(const VELUnicodeString& path);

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
