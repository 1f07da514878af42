// The library's one seam to the operating system: the few operations it needs of the system
// that the C++ standard library does not give. Not installed.
//
// Each operating system has its own implementation in a folder of its own beside src/ (posix/
// on Linux and the other POSIX systems), which the build chooses; no other source of the library
// includes a system header or calls the system. Nothing here logs: callers decide what a
// failure means to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace lre {
namespace utilities {
namespace os {

// ---- Processor and threads ----

// The number of cores this process may run on (its affinity), at least 1.
unsigned UsableCores();

// An identifier of the calling thread that is stable for the thread's life and distinct between
// live threads of the process.
uint32_t CurrentThreadId();

// ---- Network ----

// Whether something accepts a TCP connection on `port` of this machine's loopback address
// ("localhost"), within `timeoutMs`: 0 when it does (the connection is closed at once, nothing
// is sent), else the system's error number (ECONNREFUSED when nothing listens).
int ConnectToLocalPort(unsigned port, int timeoutMs);

// ---- Time ----

// `seconds` since 1970-01-01 00:00:00 UTC broken down in the local time zone; false (and
// `local` zeroed) when the time cannot be represented. Safe to call from several threads.
bool LocalTime(std::time_t seconds, std::tm& local);

// ---- Memory ----

// Memory for a whole file or a compressed chunk, of `size` bytes, uninitialised. A large buffer
// is taken from the system on its own, with huge pages where the system offers them, so that
// its first touch costs few page faults and its memory goes back to the system when it is
// released; a small one comes from the heap. Throws std::bad_alloc when the memory cannot be
// had.
class LargeBuffer {
 public:
  explicit LargeBuffer(size_t size);
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  void* reserved_ = nullptr;  // what was taken from the system, null when from the heap
  size_t reservedSize_ = 0;
};

// ---- Files ----

// What identifies a file's version on disk as fstat gives it: its size, its modification time in
// nanoseconds since the epoch, its inode and its device.
struct FileIdentity {
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const FileIdentity& other) const {
    return size == other.size && mtimeNs == other.mtimeNs && inode == other.inode && device == other.device;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// A regular file open for reading, by position, without mapping it: other processes may go on
// reading and writing it, nothing is locked. Closed when destroyed.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path`; false when it cannot be opened or is not a regular file (a link to one is
  // followed).
  bool Open(const char* path);
  bool IsOpen() const { return handle_ >= 0; }
  // The path it was opened with, for messages; empty when it is not open.
  const std::string& Path() const { return path_; }

  // The file's current size in bytes, or -1 when it cannot be read.
  int64_t Size() const;

  // Reads exactly `size` bytes from `offset` into `buffer`. False when the file ends first
  // (another process shrank it meanwhile) or a read fails.
  bool ReadAt(uint64_t offset, char* buffer, uint64_t size) const;

  // The open file's identity now (fstat); false when it cannot be read.
  bool Identify(FileIdentity& identity) const;

  void Close();

 private:
  intptr_t handle_ = -1;
  std::string path_;
};

// A file this process has just created, open for writing. Closed (not removed) when destroyed.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates `path` as a new regular file readable and writable by the owner only. Fails (false,
  // with the system's error number in `error` when not null) when any entry already has that
  // name, a symbolic link or a dangling link included: no link is followed and no existing file
  // is taken over.
  bool CreateNew(const char* path, int* error = nullptr);
  bool IsOpen() const { return handle_ >= 0; }

  // Writes all `size` bytes at the end of what was written; false when the disk refuses any.
  bool Write(const void* data, size_t size);

  // Makes what was written durable on the disk; false on failure.
  bool Sync();

  // Closes the file; false when the system reports that written data was lost.
  bool Close();

 private:
  intptr_t handle_ = -1;
};

// The character that separates folders in this system's paths ('/' on POSIX systems, where a
// backslash is an ordinary character of a file name).
char PathSeparator();

// Gives `source` the name `target`, in one step: a reader sees either the old entry of `target`
// or the whole new one. An existing `target` is replaced. False (with the system's error number
// in `error` when not null) on failure; `source` is then unchanged. The text of an error
// number is std::generic_category().message(error).
bool RenameEntry(const char* source, const char* target, int* error = nullptr);

// Removes the file (not a directory) `path`, a link itself and not its target. A missing entry
// counts as removed.
bool RemoveFile(const char* path);

// Makes the directory `path` (its parent must exist) with rights for its owner only, or accepts
// it when it already exists as a real directory (not a link) that belongs to the user of this
// process. False (with the system's error number in `error` when not null; EPERM for a
// directory of another user, ENOTDIR for an entry that is no directory) otherwise.
bool MakePrivateDirectory(const char* path, int* error = nullptr);

// ---- Users and processes ----

// The user this process acts as (its effective user id).
uint32_t CurrentUserId();

// The login name of user `id`, or empty when the system knows none.
std::string UserName(uint32_t id);

// The user that owns the entry `path` itself (a link, not its target). False when there is no
// such entry or it cannot be examined.
bool EntryOwner(const char* path, uint32_t& owner);

// The identifier of this process.
uint32_t CurrentProcessId();

// Whether a process with this identifier exists now (of any user). Only a certain "no such
// process" gives false.
bool ProcessExists(uint32_t processId);

// A text that tells process `processId` apart from every other process that had or will have
// its identifier: "<boot>.<table>.<start>", the boot (letters, digits and '-'), the process
// table the identifier belongs to (digits: a container has a table of its own, "0" when it
// cannot be told) and the moment the process started (digits). Processes of one boot and one
// table are told apart by the whole text; an identifier of another table says nothing about the
// processes of this one. False when the system does not tell it (the process is gone, or the
// system keeps no such record).
bool ProcessStartMark(uint32_t processId, std::string& mark);

}  // namespace os
}  // namespace utilities
}  // namespace lre
