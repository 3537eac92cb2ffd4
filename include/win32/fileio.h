// Whole-file reads and atomic, locked file updates shared by the registry and INI stores and
// the configuration file.
//
// A file is replaced by writing a temporary file beside it and renaming that over it, so a
// reader sees the old file or the new one, never a part. A path that is a symbolic link keeps
// being a link: the file it names is the one replaced. Temporary files are named
// "<file>.tmp.<pid>.<random>", created exclusively and never through a link; those that a
// process killed during a write leaves behind are removed by the next write of the same file
// once that process no longer exists.
#pragma once
#include <cstddef>
#include <string>

namespace fileio {

// Reads the whole file. Returns false when it cannot be read; *exists tells whether it exists.
bool ReadWholeFile(const std::string &path, std::string *content, bool *exists = nullptr);

// Holds an exclusive lock on a file path for a read-modify-write cycle across processes.
// The lock is on the file itself; since updates replace the file by rename, the lock is taken
// again until the locked file is the one the path names. The file is created empty when it
// does not exist (its directory too).
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::string &path);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock &) = delete;
  ExclusiveFileLock &operator=(const ExclusiveFileLock &) = delete;
  bool ok() const { return fd_ >= 0; }
  // The locked file's content as it is now.
  bool Read(std::string *content) const;

 private:
  int fd_ = -1;
};

// The file that path names once symbolic links are followed (at most 40 of them); the path
// itself when it is no link. A link that names a missing file gives that file's path.
std::string ResolveLinks(const std::string &path);

// Removes the temporary files of `file` (as named above) whose process no longer exists.
// Those of this process and of live processes stay. Returns how many were removed.
int RemoveStaleTemporaries(const std::string &file);

// A new content for a file, written to a temporary file and put in place by Commit. Without
// Commit, or when Commit fails, the temporary file is removed and the file is untouched.
// One thread uses an object at a time.
class AtomicFile {
 public:
  // Resolves links of path, removes stale temporaries of the file and creates a new one.
  // A new file gets newFileMode less the process's file mask; a replaced one keeps its mode.
  explicit AtomicFile(const std::string &path, unsigned newFileMode = 0644);
  ~AtomicFile();
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  // False once creating or writing the temporary file failed.
  bool ok() const { return fd_ >= 0 && error_.empty(); }
  bool Write(const void *data, size_t n);
  // Writes what is buffered, syncs, and renames the temporary file over the file. False on
  // any failure (the file is then unchanged, error() says why).
  bool Commit();
  const std::string &error() const { return error_; }
  // The file that Commit replaces (links resolved) and the temporary file.
  const std::string &target() const { return target_; }
  const std::string &temporary() const { return temp_; }

 private:
  bool Flush();
  void Fail(const char *what);

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

// Writes content to a temporary file beside path and renames it over path (as AtomicFile).
// Call with the path's ExclusiveFileLock held.
bool AtomicReplace(const std::string &path, const std::string &content);

// Creates the directory and its parents (mode 0755 unless given).
bool MakeDirs(const std::string &dir, unsigned mode = 0755);

}  // namespace fileio
