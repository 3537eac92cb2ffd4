/*
 * Settles where a gateway keeps its files, reads and writes its profile values, and keeps a second
 * copy from running. The folder is chosen by trial: a probe file is made beside the program, and
 * if that fails the per-user data folder is used. The single-copy lock lasts as long as its
 * descriptor is open, so the CSingleInstance object must live as long as the program.
 */
#include "gateway_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "win32/profile.h"
#include "win32/registry.h"

std::string ReadProfileString(const std::string &file, const std::string &section,
                              const std::string &key) {
  char buf[200];
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buf, sizeof buf, file.c_str());
  return buf;
}

bool WriteProfileValue(const std::string &file, const std::string &section, const std::string &key,
                       const std::string &value) {
  return WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), file.c_str()) !=
         FALSE;
}

long ReadDecimal(const std::string &text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  // Unsigned arithmetic wraps where signed overflow would be undefined: "4294967297" reads as 1.
  uint32_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    n = n * 10u + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int32_t>(neg ? 0u - n : n);
}

namespace {

bool CanMakeFiles(const std::string &folder) {
  if (folder.empty()) return false;
  const std::string probe = folder + "/.gateway-probe-" + std::to_string(getpid());
  // O_EXCL makes the open fail on an existing file, so the unlink below removes only a file made
  // here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

std::string GatewayFileFolder(const std::string &programFolder, const std::string &app) {
  if (CanMakeFiles(programFolder)) return WithSlash(programFolder);
  std::string base;
  // Only an absolute path counts; a relative one would change with the working directory.
  if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    base = x;
  } else {
    const char *home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  const std::string folder = base + "/quovin/" + app;
  std::error_code ec;
  // With the error_code a file system error does not throw, and the path is returned either way.
  std::filesystem::create_directories(folder, ec);
  return WithSlash(folder);
}

bool WriteFilePatch(const std::string &app, const std::string &programPath) {
  return reg::WriteString(HKEY_CURRENT_USER, "Software\\MORVAX\\" + app + "\\Settings", "FilePatch",
                          programPath);
}

CSingleInstance::~CSingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

bool CSingleInstance::Acquire(const std::string &caption) {
  // A second open of the lock file would conflict with this object's own lock.
  if (fd_ >= 0) return true;
  std::string dir;
  if (const char *r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/')
    dir = std::string(r) + "/quovin-gateway";
  else
    dir = "/tmp/quovin-gateway-" + std::to_string(getuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st;
  // The mkdir result is not checked because the folder usually exists already; this test decides
  // instead. lstat does not follow a symbolic link, so a link is refused too.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return false;  // not a folder of this user's: another user could hold or move the lock
  std::string name;
  for (char c : caption) name += (c == '/' || c == ' ') ? '_' : c;
  const std::string path = dir + "/" + name + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // LOCK_NB fails at once instead of waiting for the other copy to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}
