// Helpers for tests: private temporary directories and a private registry.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testenv {

// A fresh directory below $QUOVIN_TEST_TMP (or the system temp dir), removed at the end.
class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("QUOVIN_TEST_TMP");
    std::filesystem::path root =
        base && *base ? base : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "qtXXXXXX").string();
    char *p = mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points the registry store at a fresh directory for the lifetime of the object.
class ScopedRegistry {
 public:
  ScopedRegistry() {
    const char *old = std::getenv("QUOVIN_REGISTRY_DIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("QUOVIN_REGISTRY_DIR", dir_.path().c_str(), 1);
  }
  ~ScopedRegistry() {
    if (had_)
      setenv("QUOVIN_REGISTRY_DIR", old_.c_str(), 1);
    else
      unsetenv("QUOVIN_REGISTRY_DIR");
  }
  const std::string &dir() const { return dir_.path(); }
  std::string hklm() const { return dir_.file("HKEY_LOCAL_MACHINE.reg"); }
  std::string hkcu() const { return dir_.file("HKEY_CURRENT_USER.reg"); }

 private:
  TempDir dir_;
  bool had_ = false;
  std::string old_;
};

}  // namespace testenv
