// Global memory handles, storage media and clipboard formats registered by name.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "com/objbase.h"
#include "com/objidl.h"

namespace {
// Hands out zero-filled memory blocks as handles, and numbers clipboard format names through a
// file that processes share. A handle is the address of its GlobalBlock; GlobalMutex guards the
// set of live ones, and a handle is looked up there before what it points to is touched. Format
// names are not kept in memory: registering and looking up both read the file under flock, and a
// name's position gives its number.
struct GlobalBlock {
  uint32_t magic;
  size_t size;
  LONG locks;
  unsigned char *data;
};
constexpr uint32_t kGlobalMagic = 0x47424C4Bu;

std::mutex &GlobalMutex() {
  static std::mutex m;
  return m;
}
// The set is never deleted, so it outlives the destructors of static objects at exit.
std::unordered_set<void *> &LiveBlocks() {
  static auto *s = new std::unordered_set<void *>();
  return *s;
}
GlobalBlock *Find(HGLOBAL h) {
  if (!h || !LiveBlocks().count(h)) return nullptr;
  return static_cast<GlobalBlock *>(h);
}

bool SameNameNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// The user's table of format names: one name a line; line i is format 0xC000 + i.
std::string FormatTablePath() { return com::RuntimeDirectory() + "/clipboard-formats"; }
constexpr UINT kFirstRegisteredFormat = 0xC000;
// The last number is 0xC000 + 0x3FFF = 0xFFFF.
constexpr size_t kMaxFormats = 0x4000;
constexpr size_t kMaxFormatName = 255;

std::vector<std::string> ReadNames(int fd) {
  std::vector<std::string> names;
  std::string data;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, size_t(n));
    // A full table takes at most 0x4000 * 256 = 4194304 bytes; reading on would let an oversized
    // file fill memory.
    if (data.size() > kMaxFormats * (kMaxFormatName + 1)) break;
  }
  size_t start = 0;
  while (start < data.size() && names.size() < kMaxFormats) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) break;  // an unfinished last line is not a name yet
    names.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return names;
}
}  // namespace

HGLOBAL GlobalAlloc(UINT, size_t bytes) {
  auto *b = new (std::nothrow) GlobalBlock{kGlobalMagic, bytes, 0, nullptr};
  if (!b) return nullptr;
  // At least one byte is allocated, so a block of size 0 still has an address to lock.
  b->data = static_cast<unsigned char *>(std::calloc(bytes ? bytes : 1, 1));
  if (!b->data) {
    delete b;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(GlobalMutex());
  LiveBlocks().insert(b);
  return b;
}

void *GlobalLock(HGLOBAL h) {
  std::lock_guard<std::mutex> g(GlobalMutex());
  GlobalBlock *b = Find(h);
  if (!b) return nullptr;
  ++b->locks;
  return b->data;
}

BOOL GlobalUnlock(HGLOBAL h) {
  std::lock_guard<std::mutex> g(GlobalMutex());
  GlobalBlock *b = Find(h);
  if (!b || b->locks == 0) return FALSE;
  // With two locks held, the first unlock gives TRUE and the second FALSE, the same answer as for
  // an unknown handle.
  return --b->locks > 0 ? TRUE : FALSE;
}

size_t GlobalSize(HGLOBAL h) {
  std::lock_guard<std::mutex> g(GlobalMutex());
  GlobalBlock *b = Find(h);
  return b ? b->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL h) {
  GlobalBlock *b;
  {
    std::lock_guard<std::mutex> g(GlobalMutex());
    b = Find(h);
    if (!b) return h;
    // Erasing under the lock lets just one of two racing callers free the block; the other gets
    // its handle back, which means failure. Locks still held do not stop it.
    LiveBlocks().erase(h);
  }
  std::free(b->data);
  b->magic = 0;
  delete b;
  return nullptr;
}

long com::GlobalLiveBlocks() {
  std::lock_guard<std::mutex> g(GlobalMutex());
  return long(LiveBlocks().size());
}

void ReleaseStgMedium(STGMEDIUM *medium) {
  if (!medium) return;
  // With pUnkForRelease set, the memory is left to that object and hGlobal is not freed here.
  if (medium->pUnkForRelease) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal) {
    GlobalFree(medium->hGlobal);
  }
  medium->tymed = TYMED_NULL;
  medium->hGlobal = nullptr;
  medium->pUnkForRelease = nullptr;
}

UINT RegisterClipboardFormatA(const char *name) {
  if (!name || !*name) return 0;
  std::string n(name);
  // A line break inside a name would make two lines of it and shift the numbers of later names.
  if (n.size() > kMaxFormatName || n.find('\n') != std::string::npos ||
      n.find('\r') != std::string::npos)
    return 0;
  int fd = open(FormatTablePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  UINT result = 0;
  // The exclusive lock spans lookup and append; otherwise two processes could give different names
  // the same number.
  if (flock(fd, LOCK_EX) == 0) {
    std::vector<std::string> names = ReadNames(fd);
    for (size_t i = 0; i < names.size(); ++i)
      if (SameNameNoCase(names[i], n)) result = UINT(kFirstRegisteredFormat + i);
    if (!result && names.size() < kMaxFormats) {
      // Whatever an interrupted writer left after the last full line is cut off first.
      off_t end = 0;
      // Names of 4 and 6 characters end at 5 + 7 = 12, and the next name becomes format 0xC002.
      for (auto &s : names) end += off_t(s.size() + 1);
      std::string line = n + "\n";
      if (ftruncate(fd, end) == 0 &&
          pwrite(fd, line.data(), line.size(), end) == ssize_t(line.size()))
        result = UINT(kFirstRegisteredFormat + names.size());
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  return result;
}

int GetClipboardFormatNameA(UINT format, char *name, int cchMax) {
  if (!name || cchMax <= 0 || format < kFirstRegisteredFormat) return 0;
  int fd = open(FormatTablePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  std::vector<std::string> names;
  if (flock(fd, LOCK_SH) == 0) {
    names = ReadNames(fd);
    flock(fd, LOCK_UN);
  }
  close(fd);
  size_t i = format - kFirstRegisteredFormat;
  if (i >= names.size()) return 0;
  // cchMax counts the terminator: with cchMax 5, an 11-character name is cut to 4 characters and 4
  // is returned.
  size_t n = std::min(names[i].size(), size_t(cchMax - 1));
  std::memcpy(name, names[i].data(), n);
  name[n] = 0;
  return int(n);
}
