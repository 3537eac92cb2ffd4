/*
 * Reads whole files, locks them between processes and replaces them in one step. A change is meant
 * to run as lock, read through the lock, then AtomicReplace while the lock is still held.
 * AtomicFile writes to a temporary file beside the target and renames it over the target in
 * Commit, so readers see the old content or the new but no mixture. Because the rename gives the
 * name a new inode, ExclusiveFileLock checks after locking that it holds the current file.
 * Temporary names carry the writer's process id, by which later writers find and remove those left
 * by dead processes.
 */
#include "win32/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace fileio {

static bool ReadFd(int fd, std::string *content) {
  content->clear();
  // The rewind lets one descriptor be read more than once. On failure content may hold a part of
  // the file.
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    content->append(buf, size_t(n));
  }
  return true;
}

bool ReadWholeFile(const std::string &path, std::string *content, bool *exists) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read before another call can change it. A file that is there but cannot be opened
  // gives *exists true and a false result.
  if (exists) *exists = fd >= 0 || errno != ENOENT;
  if (fd < 0) return false;
  bool ok = ReadFd(fd, content);
  close(fd);
  return ok;
}

bool MakeDirs(const std::string &dir, unsigned mode) {
  if (dir.empty()) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  // Parents are made first, one level of recursion each: for a/b/c that is a, then a/b.
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash), mode))
    return false;
  // EEXIST counts as success, since another process may have made the directory after the stat
  // above.
  return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

ExclusiveFileLock::ExclusiveFileLock(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) MakeDirs(path.substr(0, slash));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // O_CREAT makes a missing file, so taking the lock can leave an empty one behind.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd);
        return;
      }
    }
    // While we waited, the holder may have renamed a new file over the path. A lock on the old
    // inode would exclude nobody who opens the path now, so it counts only if both are the same
    // file.
    struct stat a, b;
    if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      fd_ = fd;
      return;
    }
    close(fd);  // replaced while we waited: lock the new file
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool ExclusiveFileLock::Read(std::string *content) const {
  return fd_ >= 0 && ReadFd(fd_, content);
}

namespace {

constexpr const char kTempInfix[] = ".tmp.";

// The process's file mask, read without changing it: the mask is shared by every thread.
mode_t CurrentFileMask() {
  // The mask used when /proc cannot be read or has no Umask line.
  mode_t mask = 022;
  if (FILE *f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      unsigned m;
      if (std::sscanf(line, "Umask: %o", &m) == 1) {
        mask = mode_t(m & 0777);
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

std::string DirOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/" and "/x/y" gives "/x", so the result can be opened as a
  // directory in each case.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Twelve characters that nobody can guess.
std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += size_t(n);
  }
  if (got < sizeof bytes) {
    // No random source: the clock and a counter still make a name that O_EXCL guards.
    static std::atomic<unsigned> counter{0};
    uint64_t x = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (uint64_t(counter++) << 48);
    // Bytes already received from getrandom are kept. The top byte of x is used because the low
    // bits of such a generator vary least.
    for (size_t i = got; i < sizeof bytes; ++i, x = x * 6364136223846793005ull + 1)
      bytes[i] = (unsigned char)(x >> 56);
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

// The process id of a temporary file's name "<base>.tmp.<pid>.<suffix>", or 0.
pid_t TempOwner(const std::string &name, const std::string &base) {
  std::string head = base + kTempInfix;
  if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return 0;
  size_t i = head.size(), start = i;
  long long pid = 0;
  // Ten digits at most, so pid cannot overflow before the range test.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i - start < 10)
    pid = pid * 10 + (name[i++] - '0');
  // For base cfg.ini, cfg.ini.tmp.1234.ab gives 1234, while cfg.ini.tmp.1234 lacks the suffix and
  // gives 0. Process id 0 must be refused, as kill would take it for the caller's own process
  // group.
  if (i == start || i + 1 >= name.size() || name[i] != '.' || pid <= 0 || pid > INT32_MAX) return 0;
  return pid_t(pid);
}

}  // namespace

// Follows links by hand, so that a rename onto the result replaces the file and leaves the link in
// place. A link to a missing file resolves to that missing path. After 40 hops, as in a loop of
// links, the path reached so far is returned.
std::string ResolveLinks(const std::string &path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // One byte more than the link's stated length, so a completely filled buffer means the target
    // was cut off.
    std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(p.c_str(), target.data(), target.size());
    if (n <= 0 || size_t(n) >= target.size()) return p;
    target.resize(size_t(n));
    p = target[0] == '/' ? target : DirOf(p) + "/" + target;
  }
  return p;
}

int RemoveStaleTemporaries(const std::string &file) {
  const std::string dir = DirOf(file), base = BaseOf(file);
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  const pid_t self = getpid();
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    pid_t owner = TempOwner(name, base);
    // Our own files are passed over because another thread may still be writing one.
    if (owner == 0 || owner == self) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    if (unlinkat(dirfd(d), name.c_str(), 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

AtomicFile::AtomicFile(const std::string &path, unsigned newFileMode)
    : target_(ResolveLinks(path)) {
  RemoveStaleTemporaries(target_);
  // fchmod below does not apply the file mask, so it is applied here: 0666 under mask 022 becomes
  // 0644. An existing target's own permissions replace this.
  mode_t mode = mode_t(newFileMode & 07777) & ~CurrentFileMask();
  struct stat st;
  if (stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    temp_ = target_ + kTempInfix + std::to_string(getpid()) + "." + RandomSuffix();
    // The file stays private until fchmod gives it its final mode. O_EXCL refuses a name already
    // in use, and that failure alone is tried again with a new suffix.
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    // An empty name tells the destructor that there is no file to remove.
    temp_.clear();
    Fail("cannot create the temporary file");
    return;
  }
  if (fchmod(fd_, mode) != 0) Fail("cannot set the permissions");
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  // Without a successful Commit the temporary file is dropped and the target stays as it was.
  if (!temp_.empty()) unlink(temp_.c_str());
}

void AtomicFile::Fail(const char *what) {
  // The first error is kept. Callers must come here straight after the failing call, while errno
  // is still its own.
  if (error_.empty()) error_ = std::string(what) + ": " + std::strerror(errno);
}

bool AtomicFile::Flush() {
  size_t off = 0;
  while (off < buffer_.size()) {
    ssize_t n = write(fd_, buffer_.data() + off, buffer_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write failed");
      return false;
    }
    off += size_t(n);
  }
  buffer_.clear();
  return true;
}

bool AtomicFile::Write(const void *data, size_t n) {
  if (!ok()) return false;
  buffer_.append(static_cast<const char *>(data), n);
  // Data is held until 64 KiB have gathered, so a write error may not show until a later Write or
  // Commit.
  return buffer_.size() < 65536 || Flush();
}

bool AtomicFile::Commit() {
  if (!ok()) return false;
  if (!Flush()) return false;
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (fdatasync(fd_) != 0) {
    Fail("sync failed");
    return false;
  }
  int fd = fd_;
  // Given up before close, so the destructor cannot close the same number again even if close
  // fails.
  fd_ = -1;
  if (close(fd) != 0) {
    Fail("close failed");
    return false;
  }
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    Fail("rename failed");
    return false;
  }
  temp_.clear();  // renamed: nothing to remove
  return true;
}

bool AtomicReplace(const std::string &path, const std::string &content) {
  AtomicFile f(path);
  return f.Write(content.data(), content.size()) && f.Commit();
}

}  // namespace fileio
