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
// it is followed. When an entry of another user holds the name "BatchRendering" (another user
// of the machine recorded first), the working directory is "BatchRendering-<user id>" beside
// it instead, said once a process in a warning.
//
// Each process records the paths of the files it makes in a file of its own in the user's state
// folder, named by its process id and a mark of its start, so that the files a process left
// when it was killed can be told from those of a running one and removed later.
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

// The base directory joined with "BatchRendering": the working directory users share.
VELUnicodeString SharedWorkingDirectory();

// The shared working directory's name followed by "-<user id>": the working directory of this
// user when another user's entry holds the shared one's name.
VELUnicodeString OwnWorkingDirectory();

// The working directory of this process now: the shared one, unless an entry of another user
// holds its name (whatever the entry is), then this user's own.
VELUnicodeString WorkingDirectory();

// "RenderingBatch" in the user's state folder ($XDG_STATE_HOME when it is an absolute path, else
// ~/.local/state when HOME is one), or empty when neither is known. Not made by this call.
VELUnicodeString StateDirectory();

// Removes the working files that processes of this user which have ended had made in the
// working directory, as their records name them, with the temporary files of their documents
// ("<name>.tmp", "<name><digits>.tmp"); each through DiscardFile, so in test mode they are moved
// to backup names. Only regular files of this user are touched, never a link, and never a file
// of a process that still runs (one whose start cannot be told counts as running). A record
// goes when nothing it names is left; one that also names files of another working directory
// that still exist stays for a program that works there.
void RemoveFilesOfEndedProcesses();

// The 23-character stamp of `seconds` since 1970-01-01 00:00:00 UTC in local time, with the
// milliseconds: "%Y_%m_%d-%H-%M-%S" then "-%03u".
std::string MakeStamp(std::time_t seconds, unsigned int milliseconds);

// Makes the working directory when it is missing (the folders above it as needed, itself with
// rights for its owner only), and checks that an existing one is a real directory of this
// process's user. False, with an error logged, when it cannot be made or is not such a
// directory: nothing may be written into it then. When this user's own working directory
// cannot be used either, the error names the owner of the shared one and VELTemp.
bool EnsureWorkingDirectory();

// A full path in the working directory, named by a stamp and ".<extension>" (no extension
// when it is null), whose file this call has just created, empty and readable and writable by
// the owner only: the name is reserved for the caller, who may open the file again and write
// it. A candidate that names an existing entry (a link included) is skipped for the next one.
// Empty, with an error logged, when the working directory cannot be used or the file cannot be
// created for another reason than an existing entry. In test mode every candidate takes one
// value of the test-mode counter. The path is added to this process's record.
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
