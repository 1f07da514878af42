// Environment, paths, files, sleep and fatal errors of the host framework.
#pragma once

#include "HostFramework/VELUnicodeString.h"

// The value of an environment variable, or null when it is unset. The text is never freed
// and stays valid for the whole process, also when the variable changes later.
const char* VELGetEnv(const char* name);

// The temporary directory ($TMPDIR, else /tmp), without trailing separator; valid for the
// whole process.
const char* VELGetTempDirectory();

// The full path of the first regular file called `fileName` in the ':'-separated folder list
// `searchPath`, or null (also for a null or empty list). The text stays valid for the process.
const char* VELFindPath(const char* fileName, const char* searchPath);

// Appends `name` to `directory` as one path component, with one separator between them.
// Returns 0 (callers ignore it).
int VELMakePath(VELUnicodeString& directory, const char* name);

// Splits `path` at its last separator into the directory (without the separator) and the
// file name. Returns 0.
int VELSplitPath(const VELUnicodeString& path, VELUnicodeString* directory, VELUnicodeString* fileName);

// Removes a file. Returns 0 on success, the errno value otherwise (callers ignore it).
int _VELDeleteFile(const char* path);  // NOLINT(bugprone-reserved-identifier): host name

// Suspends the calling thread for the given number of milliseconds.
void VELSleep(unsigned int milliseconds);

// Writes the message with its source file and line to standard error and aborts.
[[noreturn]] void VELFatalError(const char* message, const char* text1, const char* text2,
                                const char* text3, const char* file, int line);
