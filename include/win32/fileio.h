// Whole-file reads and atomic, locked file updates shared by the registry and INI stores.
#pragma once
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

// Writes content to a temporary file beside path and renames it over path (keeping the old
// file's permissions). Call with the path's ExclusiveFileLock held.
bool AtomicReplace(const std::string &path, const std::string &content);

// Creates the directory and its parents (mode 0755 unless given).
bool MakeDirs(const std::string &dir, unsigned mode = 0755);

}  // namespace fileio
