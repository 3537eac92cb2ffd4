/*
 * Finds the running program's path through /proc/self/exe and derives its folder and the Windows
 * module name from it.
 */
#include "win32/progdir.h"

#include <unistd.h>

#include <cstring>

std::string GetProgramPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no NUL, so the length it returns sets the end.
  return std::string(buf, size_t(n));
}

std::string GetProgramFolder() {
  std::string p = GetProgramPath();
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

DWORD GetModuleFileNameA(void *hModule, char *buffer, DWORD size) {
  if (hModule != nullptr || buffer == nullptr || size == 0) return 0;
  std::string p = GetProgramPath();
  // A result equal to size means cut off: a 10-character path into 10 bytes gives 9 characters and
  // 10, and into 11 bytes fits and also gives 10.
  if (p.size() >= size) {
    std::memcpy(buffer, p.data(), size - 1);
    buffer[size - 1] = '\0';
    return size;
  }
  std::memcpy(buffer, p.c_str(), p.size() + 1);
  return DWORD(p.size());
}
