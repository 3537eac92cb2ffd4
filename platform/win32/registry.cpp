/*
 * Implements the Windows registry calls on one text file per hive, in the .reg format. A call
 * resolves its handle to a hive and a path and looks the key up afresh, so handles hold no
 * pointers into the data. Reads go through LoadForRead, which reuses a parsed hive while the file
 * is unchanged. Changes go through Modify, which locks the file, parses it again, applies the
 * change to a private copy and replaces the file. g_mutex guards the handles, the cache and the
 * last error between threads, while the file lock guards the files between processes.
 */
#include "win32/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win32/fileio.h"

// Returned when a handle is still open but its key is no longer in the hive.
constexpr LONG ERROR_KEY_DELETED = 1018;

// What an HKEY points to. It stores a path and not a Key pointer, since the parsed hive can be
// replaced between two calls.
struct RegKeyObject {
  int hive;          // 0 HKLM, 1 HKCU
  std::string path;  // components joined by '\', "" for the hive's root
};

namespace {

// Indexed by RegKeyObject::hive. The names serve both as file names and as the first component of
// key lines.
const char *const kHiveNames[2] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};
const char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr size_t kMaxKeyDepth = 512;  // levels below the hive, as Windows allows

// Data is kept as raw bytes; strings written through WriteString include their closing NUL. The
// empty name is the key's default value.
struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A key's values in the order they were stored, with an index by lower-case name.
struct Key {
  std::string path;  // as first created
  std::vector<Value> values;
  std::unordered_map<std::string, size_t> index;  // lower-case name -> position in values

  const Value *Find(const std::string &name) const {
    auto it = index.find(Lower(name));
    return it == index.end() ? nullptr : &values[it->second];
  }
  // Replaces the value of that name (keeping its position and first spelling) or appends it.
  void Set(Value v) {
    // The index entry is made first, with the position the value will take if it is new; for a
    // known name emplace changes nothing and returns the old position.
    auto [it, added] = index.emplace(Lower(v.name), values.size());
    if (added) {
      values.push_back(std::move(v));
    } else {
      values[it->second].type = v.type;
      values[it->second].data = std::move(v.data);
    }
  }
  bool Erase(const std::string &name) {
    auto it = index.find(Lower(name));
    if (it == index.end()) return false;
    size_t at = it->second;
    index.erase(it);
    values.erase(values.begin() + long(at));
    // Values behind the gap moved down by one. After erasing the first of A, B and C, B goes from
    // 1 to 0 and C from 2 to 1.
    for (auto &[_, pos] : index)
      if (pos > at) --pos;
    return true;
  }
  void Clear() {
    values.clear();
    index.clear();
  }
};

// Keys by lower-case path. Every ancestor of a key is present; the root "" always is.
struct Hive {
  // Ordered by path, so a key comes after its ancestors. References to keys stay valid while
  // others are added, which Parse relies on.
  std::map<std::string, Key> keys;
  Hive() { keys[""] = Key{}; }
};

std::string Join(const std::string &a, const std::string &b) {
  // An empty side adds no separator, so a path under the root does not begin with a backslash.
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

// Splits on '\' and drops empty components.
std::string Normalize(const char *p) {
  std::string out, comp;
  if (!p) return out;
  // The loop takes in the closing NUL, so that the last component is added as well. A null pointer
  // gives the empty path.
  for (const char *c = p;; ++c) {
    if (*c == '\\' || *c == '\0') {
      if (!comp.empty()) out = Join(out, comp);
      comp.clear();
      if (*c == '\0') break;
    } else {
      comp += *c;
    }
  }
  return out;
}

// Components of a key path below its hive ("" has none).
size_t Depth(const std::string &path) {
  return path.empty() ? 0 : size_t(std::count(path.begin(), path.end(), '\\')) + 1;
}

// Whether a key or value name can be written to a hive file and read back as it is.
bool StorableName(std::string_view name) {
  // The file is read line by line, so a line break inside a name would split its entry. Value data
  // needs no such test, as FormatValue can write it in hex.
  return name.find_first_of("\r\n") == std::string_view::npos;
}

// Adds the key and every missing ancestor, the nearest ones first found by walking up.
// Returns the key.
Key &AddKeyWithParents(Hive &h, const std::string &path) {
  // Lower keeps the length, so one prefix length cuts both spellings alike.
  std::string lower = Lower(path);
  auto found = h.keys.find(lower);
  if (found != h.keys.end()) return found->second;
  std::vector<size_t> missing = {path.size()};  // lengths of the missing prefixes
  // Walks up until an ancestor exists or the root is reached. For A\B\C with A present, the
  // missing lengths are 5 and 3.
  for (size_t end = path.size();;) {
    size_t s = path.rfind('\\', end == 0 ? 0 : end - 1);
    end = s == std::string::npos ? 0 : s;
    if (end == 0 || h.keys.count(lower.substr(0, end))) break;
    missing.push_back(end);
  }
  Key *k = nullptr;
  // Taken in reverse, shortest first, so k ends on the full path. The list holds at least that
  // path, so k is not null.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    k = &h.keys.emplace(lower.substr(0, *it), Key{path.substr(0, *it), {}, {}}).first->second;
  return *k;
}

// True for direct children: a\b is a child of a, while a\b\c and ab are not. The separator test is
// what keeps ab out.
bool IsChild(const std::string &lowerParent, const std::string &lowerKey) {
  if (lowerKey.empty()) return false;
  if (lowerParent.empty()) return lowerKey.find('\\') == std::string::npos;
  return lowerKey.size() > lowerParent.size() + 1 &&
         lowerKey.compare(0, lowerParent.size(), lowerParent) == 0 &&
         lowerKey[lowerParent.size()] == '\\' &&
         lowerKey.find('\\', lowerParent.size() + 1) == std::string::npos;
}

// Unlike IsChild, this takes in the top key itself and all depths below it.
bool IsUnder(const std::string &lowerTop, const std::string &lowerKey) {
  if (lowerTop.empty()) return true;
  return lowerKey == lowerTop ||
         (lowerKey.size() > lowerTop.size() &&
          lowerKey.compare(0, lowerTop.size(), lowerTop) == 0 && lowerKey[lowerTop.size()] == '\\');
}

// ---- text form -------------------------------------------------------------------------

std::string Quote(const std::string &s) {
  // Backslash and quote get a backslash in front, which ReadQuoted takes off again: C:\x is
  // written as "C:\\x".
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Whether string data can be written in quotes: exactly one NUL, at the end, and no control
// characters. Other data would not come back unchanged from a quoted line.
bool PlainText(const std::string &data) {
  if (data.empty() || data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string FormatValue(const Value &v) {
  static const char hex[] = "0123456789abcdef";
  std::string out = v.name.empty() ? "@=" : Quote(v.name) + "=";
  // The short form is for DWORDs of four bytes: 255 gives dword:000000ff. A DWORD of another
  // length falls through to the hex form, which keeps its bytes and type.
  if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD d;
    std::memcpy(&d, v.data.data(), 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    return out + buf;
  }
  if (v.type == REG_SZ && PlainText(v.data))
    return out + Quote(v.data.substr(0, v.data.size() - 1));
  // Binary bytes 0a and ff give hex:0a,ff. Other types carry their number in brackets, so data
  // that fits no short form still keeps its type.
  if (v.type == REG_BINARY) {
    out += "hex:";
  } else {
    char t[24];
    std::snprintf(t, sizeof t, "hex(%x):", unsigned(v.type));
    out += t;
  }
  for (size_t i = 0; i < v.data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v.data[i]);
    if (i) out += ',';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string Serialize(const Hive &h, int hive) {
  std::string out = std::string(kHeader) + "\n";
  for (auto &[lower, key] : h.keys) {
    // A new Hive has its root already, so an empty root needs no line. Other keys get one even
    // without values, or empty keys would be lost.
    if (lower.empty() && key.values.empty()) continue;
    out += "\n[" + Join(kHiveNames[hive], key.path) + "]\n";
    for (auto &v : key.values) out += FormatValue(v) + "\n";
  }
  return out;
}

struct ParseError {
  int line;
  std::string message;
};

// Reads a quoted string starting at s[i] == '"'; returns the index after the closing quote.
bool ReadQuoted(const std::string &s, size_t &i, std::string *out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out->clear();
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    // Whatever follows a backslash is taken literally, so \n in a file is the letter n. A
    // backslash at the very end is an error.
    if (c == '\\') {
      if (i >= s.size()) return false;
      c = s[i++];
    }
    *out += c;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads two-digit bytes separated by commas, with blanks allowed around them. Empty text is valid
// and gives no bytes; after a comma another byte must follow, so "01," fails.
bool ParseHexBytes(const std::string &s, std::string *out) {
  out->clear();
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skip();
  if (i == s.size()) return true;
  for (;;) {
    skip();
    int a = i < s.size() ? HexDigit(s[i]) : -1;
    int b = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (a < 0 || b < 0) return false;
    *out += char(a * 16 + b);
    i += 2;
    skip();
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

// Stops at the first error and reports its line; h may then be partly filled and must be dropped.
// Text with no content is valid even without the header, which matters because taking the file
// lock creates an empty file.
bool Parse(const std::string &text, int hive, Hive *h, ParseError *err) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Skips a UTF-8 byte order mark, which would otherwise spoil the header comparison.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  for (size_t i = start; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      std::string l = text.substr(start, i - start);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
      start = i + 1;
    }
  }
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
  };
  bool headerSeen = false;
  Key *current = nullptr;
  std::string hiveName = Lower(kHiveNames[hive]);
  for (size_t n = 0; n < lines.size(); ++n) {
    // Taken before continuation lines are joined, so errors point to the line where the value
    // starts.
    int lineNo = int(n + 1);
    std::string line = trim(lines[n]);
    if (line.empty() || line[0] == ';') continue;
    if (!headerSeen) {
      if (line != kHeader && line != "REGEDIT4") {
        *err = {lineNo, std::string("expected the header \"") + kHeader + "\""};
        return false;
      }
      headerSeen = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') {
        *err = {lineNo, "key line without closing ']'"};
        return false;
      }
      std::string full = line.substr(1, line.size() - 2);
      if (!full.empty() && full[0] == '-') {
        *err = {lineNo, "key deletion entries are not supported"};
        return false;
      }
      std::string path = Normalize(full.c_str());
      // The first component must name this file's hive, in either case. It is cut off below,
      // because keys are stored by their path within the hive.
      std::string top = Lower(path.substr(0, path.find('\\')));
      if (top != hiveName) {
        *err = {lineNo, "key outside " + std::string(kHiveNames[hive])};
        return false;
      }
      path = path.size() > hiveName.size() ? path.substr(hiveName.size() + 1) : std::string();
      // The same limit as in RegCreateKeyExA, so a key created there can be read back.
      if (Depth(path) > kMaxKeyDepth) {
        *err = {lineNo, "key nested deeper than " + std::to_string(kMaxKeyDepth) + " levels"};
        return false;
      }
      current = &AddKeyWithParents(*h, path);
      continue;
    }
    if (!current) {
      *err = {lineNo, "value before the first key"};
      return false;
    }
    // Join continuation lines (a trailing '\' outside quotes).
    while (!line.empty() && line.back() == '\\' && n + 1 < lines.size() &&
           line.find("=hex") != std::string::npos) {
      line.pop_back();
      line += trim(lines[++n]);
    }
    Value v;
    size_t i = 0;
    if (line[0] == '@') {
      i = 1;
    } else if (!ReadQuoted(line, i, &v.name)) {
      *err = {lineNo, "expected a quoted value name or @"};
      return false;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') {
      *err = {lineNo, "expected '=' after the value name"};
      return false;
    }
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string rest = line.substr(i);
    if (!rest.empty() && rest[0] == '"') {
      std::string s;
      size_t j = 0;
      // Nothing but blanks may follow the closing quote.
      if (!ReadQuoted(rest, j, &s) || !trim(rest.substr(j)).empty()) {
        *err = {lineNo, "unterminated or malformed string"};
        return false;
      }
      v.type = REG_SZ;
      // Puts back the closing NUL that the quoted form leaves out.
      v.data = s + '\0';
    } else if (rest.compare(0, 6, "dword:") == 0) {
      std::string d = trim(rest.substr(6));
      // Eight digits are the most that fit into 32 bits, so strtoul cannot go out of range here.
      if (d.empty() || d.size() > 8 ||
          !std::all_of(d.begin(), d.end(), [](char c) { return HexDigit(c) >= 0; })) {
        *err = {lineNo, "malformed dword (1 to 8 hex digits expected)"};
        return false;
      }
      DWORD x = DWORD(std::strtoul(d.c_str(), nullptr, 16));
      v.type = REG_DWORD;
      v.data.assign(reinterpret_cast<char *>(&x), 4);
    } else if (rest.compare(0, 4, "hex:") == 0 || rest.compare(0, 4, "hex(") == 0) {
      size_t colon = rest.find(':');
      if (rest[3] == '(') {
        size_t close = rest.find(')');
        std::string t = close == std::string::npos ? "" : rest.substr(4, close - 4);
        // The ')' must stand directly before the colon. The empty type is tested first, as it also
        // covers a missing bracket.
        if (t.empty() || t.size() > 8 || close + 1 != colon ||
            !std::all_of(t.begin(), t.end(), [](char c) { return HexDigit(c) >= 0; })) {
          *err = {lineNo, "malformed hex(type)"};
          return false;
        }
        v.type = DWORD(std::strtoul(t.c_str(), nullptr, 16));
      } else {
        v.type = REG_BINARY;
      }
      if (!ParseHexBytes(rest.substr(colon + 1), &v.data)) {
        *err = {lineNo, "malformed hex bytes"};
        return false;
      }
    } else if (rest == "-") {
      *err = {lineNo, "value deletion entries are not supported"};
      return false;
    } else {
      *err = {lineNo, "unknown value data"};
      return false;
    }
    // A name given twice keeps its first place and spelling, and the last data.
    current->Set(std::move(v));
  }
  return true;
}

// ---- the store -------------------------------------------------------------------------

std::mutex g_mutex;  // guards everything below
// Resolve looks a handle up here before it reads through the pointer, so one that was closed is
// refused and not dereferenced.
std::set<RegKeyObject *> g_handles;
// Holds the last parse error with its file and line; later successes do not clear it.
std::string g_lastError;
// What a hive file held when it was last read or written here, and the file's identity then.
struct Cached {
  std::string content;
  Hive hive;
  bool haveStat = false;  // st is the file that content was read from
  struct stat st {};
  // st alone tells that the file is unchanged: it was last changed well before it was read,
  // so a later change cannot carry the same timestamps.
  bool settled = false;
};
// Keyed by file path and not by hive number, because the registry directory is taken from the
// environment on each call.
std::map<std::string, Cached> g_cache;

// The inode alone would miss an edit in place, and the times alone a swapped file, so all are
// compared.
bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether a file whose status is st, read at `readAt`, had settled: it was changed so long
// before that any later change carries other timestamps. Local file systems stamp with the
// kernel's clock, which lags by at most a tick; others stamp with a server's, which may not.
bool Settled(int fd, const struct stat &st, const timespec &readAt) {
  struct statfs fs;
  // Two seconds for the listed network and user-space file systems, and also when the type cannot
  // be found out.
  long long marginNs = 2'000'000'000;
  if (fstatfs(fd, &fs) == 0) {
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0x6969:      // NFS
      case 0x517B:      // SMB
      case 0xFE534D42:  // SMB2
      case 0xFF534D42:  // CIFS
      case 0x65735546:  // FUSE
      case 0x01021997:  // 9P
      case 0x00C36400:  // Ceph
      case 0x5346414F:  // AFS
        break;
      default:
        marginNs = 50'000'000;
    }
  }
  auto ns = [](const timespec &t) { return (long long)t.tv_sec * 1'000'000'000 + t.tv_nsec; };
  long long now = ns(readAt);
  // Both times must be older than the margin. On a local disk, a file changed 30 ms before the
  // read has not settled and is read again next time.
  return now - ns(st.st_ctim) > marginNs && now - ns(st.st_mtim) > marginNs;
}

// Reads a hive file with its status. False with *exists when it exists but cannot be read.
bool ReadHiveFile(const std::string &path, std::string *content, struct stat *st, bool *haveStat,
                  bool *settled, bool *exists) {
  content->clear();
  *haveStat = *settled = false;
  timespec readAt;
  // Taken before the file is opened, so its age is not overstated by the time the read takes.
  clock_gettime(CLOCK_REALTIME, &readAt);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *exists = errno != ENOENT;
    // A missing file counts as success with empty content, which parses as an empty hive.
    return !*exists;
  }
  *exists = true;
  // The status is taken before the content. If the file changes while it is being read, its later
  // status differs from the one kept here.
  bool ok = fstat(fd, st) == 0;
  *haveStat = ok;
  *settled = ok && Settled(fd, *st, readAt);
  char buf[65536];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    content->append(buf, size_t(n));
  }
  close(fd);
  return ok;
}

std::string HivePath(int hive) { return RegistryRootDir() + "/" + kHiveNames[hive] + ".reg"; }

// Loads a hive for reading. Caller holds g_mutex.
LONG LoadForRead(int hive, const Hive **out) {
  // Tries the cheapest way first: an unchanged status needs no read, unchanged content needs no
  // parse, and otherwise the file is parsed anew. The hive handed out belongs to the cache, so it
  // may be used only while g_mutex is held.
  std::string path = HivePath(hive);
  auto it = g_cache.find(path);
  if (it != g_cache.end() && it->second.settled) {
    struct stat now;
    if (stat(path.c_str(), &now) == 0 && SameFile(now, it->second.st)) {
      *out = &it->second.hive;
      return ERROR_SUCCESS;
    }
  }
  std::string content;
  struct stat st;
  bool haveStat = false, settled = false, exists = false;
  if (!ReadHiveFile(path, &content, &st, &haveStat, &settled, &exists)) return ERROR_CANTREAD;
  // The parsed hive is reused, but the status is brought up to date, so a file that has settled by
  // now can take the quick way next time.
  if (it != g_cache.end() && it->second.content == content) {
    it->second.haveStat = haveStat;
    if (haveStat) it->second.st = st;
    it->second.settled = settled;
    *out = &it->second.hive;
    return ERROR_SUCCESS;
  }
  Cached c;
  c.content = std::move(content);
  c.haveStat = haveStat;
  if (haveStat) c.st = st;
  c.settled = settled;
  ParseError err;
  if (!Parse(c.content, hive, &c.hive, &err)) {
    g_lastError = path + ":" + std::to_string(err.line) + ": " + err.message;
    std::fprintf(stderr, "registry: %s (file left untouched)\n", g_lastError.c_str());
    // The old entry goes too, so a file that cannot be parsed is not answered from earlier data.
    g_cache.erase(path);
    return ERROR_BADDB;
  }
  auto &slot = g_cache[path];
  slot = std::move(c);
  *out = &slot.hive;
  return ERROR_SUCCESS;
}

// Runs a change of a hive under the file lock. fn returns an error code; the file is
// written only when it returns ERROR_SUCCESS and *changed is set. Caller holds g_mutex.
template <class Fn>
LONG Modify(int hive, Fn fn) {
  std::string path = HivePath(hive);
  fileio::ExclusiveFileLock lock(path);
  if (!lock.ok()) return ERROR_CANTWRITE;
  std::string content;
  // The current file is read and not the cache, so changes by other processes are kept.
  if (!lock.Read(&content)) return ERROR_CANTREAD;
  Hive h;
  ParseError err;
  if (!Parse(content, hive, &h, &err)) {
    g_lastError = path + ":" + std::to_string(err.line) + ": " + err.message;
    std::fprintf(stderr, "registry: %s (file left untouched)\n", g_lastError.c_str());
    return ERROR_BADDB;
  }
  bool changed = false;
  LONG rc = fn(h, &changed);
  // h is a private copy, so a change that fails or alters nothing is simply dropped.
  if (rc != ERROR_SUCCESS || !changed) return rc;
  std::string text = Serialize(h, hive);
  // The lock is held until the function returns, which covers this replacement.
  if (!fileio::AtomicReplace(path, text)) return ERROR_CANTWRITE;
  auto &slot = g_cache[path];
  slot.content = std::move(text);
  slot.hive = std::move(h);
  slot.haveStat = slot.settled = false;  // the next read takes the file's status
  return ERROR_SUCCESS;
}

// Resolves a root handle and a subkey to a hive and a path. Caller holds g_mutex.
bool Resolve(HKEY root, const char *subkey, int *hive, std::string *path) {
  // The predefined roots are compared first, because they are not pointers to a RegKeyObject.
  // HKEY_CLASSES_ROOT has no file of its own and lives under Software\Classes in the machine hive.
  std::string base;
  if (root == HKEY_LOCAL_MACHINE) {
    *hive = 0;
  } else if (root == HKEY_CURRENT_USER) {
    *hive = 1;
  } else if (root == HKEY_CLASSES_ROOT) {
    *hive = 0;
    base = "Software\\Classes";
  } else if (g_handles.count(root)) {
    *hive = root->hive;
    base = root->path;
  } else {
    return false;
  }
  *path = Join(base, Normalize(subkey));
  return true;
}

const Key *FindKey(const Hive &h, const std::string &path) {
  auto it = h.keys.find(Lower(path));
  return it == h.keys.end() ? nullptr : &it->second;
}

Key *FindKey(Hive &h, const std::string &path) {
  auto it = h.keys.find(Lower(path));
  return it == h.keys.end() ? nullptr : &it->second;
}

// A null name means the default value, which is stored under the empty name.
const Value *FindValue(const Key &k, const char *name) { return k.Find(name ? name : ""); }

LONG CopyData(const std::string &data, BYTE *out, DWORD *size) {
  // Without a buffer this is a question for the size. A buffer without a size is refused, as its
  // room is unknown.
  if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  // The size needed is reported so the caller can try again: 6 bytes into a buffer of 4 give
  // ERROR_MORE_DATA and 6.
  if (out && *size < data.size()) {
    *size = DWORD(data.size());
    return ERROR_MORE_DATA;
  }
  if (out && !data.empty()) std::memcpy(out, data.data(), data.size());
  *size = DWORD(data.size());
  return ERROR_SUCCESS;
}

LONG CopyName(const std::string &name, char *out, DWORD *len) {
  if (!out || !len) return ERROR_INVALID_PARAMETER;
  // On input *len has to cover the NUL, on output it leaves it out: a name of 3 characters needs 4
  // and gives back 3. When the room is too small, *len stays as it was.
  if (*len < name.size() + 1) {
    if (*len) out[0] = '\0';
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
  *len = DWORD(name.size());
  return ERROR_SUCCESS;
}

// Resolves a key and loads its hive for reading. Caller holds g_mutex.
LONG ResolveLoaded(HKEY root, const char *subkey, int *hive, std::string *path, const Hive **h) {
  if (!Resolve(root, subkey, hive, path)) return ERROR_INVALID_HANDLE;
  return LoadForRead(*hive, h);
}

// The handle belongs to g_handles until RegCloseKey removes and frees it. The caller holds
// g_mutex.
HKEY NewHandle(int hive, const std::string &path) {
  auto *k = new RegKeyObject{hive, path};
  g_handles.insert(k);
  return k;
}

}  // namespace

std::string RegistryRootDir() {
  // The directory named here is used as it is; the fallbacks below add quovin/registry to a
  // configuration directory. A variable that is set but empty counts as unset.
  if (const char *d = std::getenv("QUOVIN_REGISTRY_DIR"); d && *d) return d;
  std::string cfg;
  if (const char *x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    cfg = x;
  } else {
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
      struct passwd *pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/tmp";
    }
    cfg = std::string(home) + "/.config";
  }
  return cfg + "/quovin/registry";
}

std::string RegistryLastError() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_lastError;
}

LONG RegCreateKeyExA(HKEY root, const char *subkey, DWORD, char *, DWORD, REGSAM, void *,
                     PHKEY result, DWORD *disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // The mutex is not recursive, so code that holds it must not call the public registry functions.
  std::lock_guard<std::mutex> l(g_mutex);
  int hive;
  std::string path;
  const Hive *h = nullptr;
  LONG rc = ResolveLoaded(root, subkey, &hive, &path, &h);
  if (rc != ERROR_SUCCESS) return rc;
  if (!StorableName(path) || Depth(path) > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  // Tried on the loaded hive first, so opening an existing key takes no file lock and writes
  // nothing.
  if (const Key *k = FindKey(*h, path)) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    *result = NewHandle(hive, k->path);
    return ERROR_SUCCESS;
  }
  std::string stored = path;
  bool created = false;
  // Looks again under the file lock, since another process may have created the key in the
  // meantime. Its spelling is then taken over and the key is reported as opened, not created.
  rc = Modify(hive, [&](Hive &m, bool *changed) {
    if (const Key *k = FindKey(m, path)) {
      stored = k->path;
      return ERROR_SUCCESS;
    }
    AddKeyWithParents(m, path);
    created = *changed = true;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(hive, stored);
  return ERROR_SUCCESS;
}

LONG RegOpenKeyExA(HKEY root, const char *subkey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> l(g_mutex);
  int hive;
  std::string path;
  const Hive *h = nullptr;
  LONG rc = ResolveLoaded(root, subkey, &hive, &path, &h);
  if (rc != ERROR_SUCCESS) return rc;
  // Opening does not create anything; the handle takes the key's stored spelling, not the
  // caller's.
  const Key *k = FindKey(*h, path);
  if (!k) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(hive, k->path);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  // The predefined roots were not allocated here, so closing them does nothing.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT)
    return ERROR_SUCCESS;
  std::lock_guard<std::mutex> l(g_mutex);
  // Removed from the set before it is freed, so a second close finds nothing and returns an error.
  if (!g_handles.erase(key)) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char *name, DWORD *, DWORD *type, BYTE *data, DWORD *size) {
  std::lock_guard<std::mutex> l(g_mutex);
  int hive;
  std::string path;
  const Hive *h = nullptr;
  LONG rc = ResolveLoaded(key, nullptr, &hive, &path, &h);
  if (rc != ERROR_SUCCESS) return rc;
  const Key *k = FindKey(*h, path);
  // A key that is gone and a value that is missing give different errors, so callers can tell a
  // dead handle from an unset name.
  if (!k) return ERROR_KEY_DELETED;
  const Value *v = FindValue(*k, name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  // Set before the data is copied, so the type is known even when the buffer proves too small.
  if (type) *type = v->type;
  return CopyData(v->data, data, size);
}

LONG RegSetValueExA(HKEY key, const char *name, DWORD, DWORD type, const BYTE *data, DWORD size) {
  // Null data is accepted with size 0 and stores an empty value.
  if (!data && size) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> l(g_mutex);
  int hive;
  std::string path;
  if (!Resolve(key, nullptr, &hive, &path)) return ERROR_INVALID_HANDLE;
  Value nv{name ? name : "", type,
           std::string(reinterpret_cast<const char *>(data), data ? size : 0)};
  if (!StorableName(nv.name)) return ERROR_INVALID_PARAMETER;
  return Modify(hive, [&](Hive &m, bool *changed) -> LONG {
    Key *k = FindKey(m, path);
    if (!k) return ERROR_KEY_DELETED;
    *changed = true;
    k->Set(nv);
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY key, const char *name) {
  std::lock_guard<std::mutex> l(g_mutex);
  int hive;
  std::string path;
  if (!Resolve(key, nullptr, &hive, &path)) return ERROR_INVALID_HANDLE;
  std::string n = name ? name : "";
  return Modify(hive, [&](Hive &m, bool *changed) -> LONG {
    Key *k = FindKey(m, path);
    if (!k) return ERROR_KEY_DELETED;
    // Nothing is marked as changed here, so deleting a missing value does not rewrite the file.
    if (!k->Erase(n)) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

static LONG DeleteKeyImpl(HKEY key, const char *subkey, bool tree) {
  std::lock_guard<std::mutex> l(g_mutex);
  int hive;
  std::string path;
  if (!Resolve(key, subkey, &hive, &path)) return ERROR_INVALID_HANDLE;
  // With an empty subkey the handle's own key is meant: a tree deletion then empties it but keeps
  // it, and a plain deletion is refused.
  bool self = Normalize(subkey).empty();
  if (!tree && self) return ERROR_INVALID_PARAMETER;
  std::string lower = Lower(path);
  return Modify(hive, [&](Hive &m, bool *changed) -> LONG {
    if (!m.keys.count(lower)) return ERROR_FILE_NOT_FOUND;
    if (!tree) {
      // A plain deletion refuses a key that has subkeys, which would otherwise be left without
      // their parent.
      for (auto &[k, _] : m.keys)
        if (IsChild(lower, k)) return ERROR_ACCESS_DENIED;
    }
    // All keys are scanned because a subtree need not be contiguous in the map: "a b" sorts
    // between "a" and "a\b". The hive's root is not erased, as a Hive must have one.
    for (auto it = m.keys.begin(); it != m.keys.end();) {
      if (IsUnder(lower, it->first) && !(self && it->first == lower) && !it->first.empty())
        it = m.keys.erase(it);
      else
        ++it;
    }
    // The key was kept above, so its values are cleared here.
    if (self) m.keys[lower].Clear();
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteTreeA(HKEY key, const char *subkey) { return DeleteKeyImpl(key, subkey, true); }
LONG RegDeleteKeyA(HKEY key, const char *subkey) { return DeleteKeyImpl(key, subkey, false); }

LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *nameLen, DWORD *, char *, DWORD *,
                   FILETIME *) {
  std::lock_guard<std::mutex> l(g_mutex);
  int hive;
  std::string path;
  const Hive *h = nullptr;
  LONG rc = ResolveLoaded(key, nullptr, &hive, &path, &h);
  if (rc != ERROR_SUCCESS) return rc;
  std::string lower = Lower(path);
  if (!h->keys.count(lower)) return ERROR_KEY_DELETED;
  DWORD i = 0;
  // The index counts direct children in the order of their lower-case paths. Adding or deleting a
  // key between two calls shifts the later indexes.
  for (auto &[k, v] : h->keys) {
    if (!IsChild(lower, k)) continue;
    if (i++ == index) {
      // Just the last component is returned, in the spelling the key was created with.
      size_t s = v.path.find_last_of('\\');
      return CopyName(s == std::string::npos ? v.path : v.path.substr(s + 1), name, nameLen);
    }
  }
  return ERROR_NO_MORE_ITEMS;
}

LONG RegEnumValueA(HKEY key, DWORD index, char *name, DWORD *nameLen, DWORD *, DWORD *type,
                   BYTE *data, DWORD *dataLen) {
  std::lock_guard<std::mutex> l(g_mutex);
  int hive;
  std::string path;
  const Hive *h = nullptr;
  LONG rc = ResolveLoaded(key, nullptr, &hive, &path, &h);
  if (rc != ERROR_SUCCESS) return rc;
  const Key *k = FindKey(*h, path);
  if (!k) return ERROR_KEY_DELETED;
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  // Values come in stored order. If the name does not fit, neither the type nor the data is
  // written.
  const Value &v = k->values[index];
  rc = CopyName(v.name, name, nameLen);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = v.type;
  return CopyData(v.data, data, dataLen);
}

namespace reg {

bool ReadDword(HKEY root, const std::string &subkey, const std::string &name, DWORD *value) {
  HKEY k;
  if (RegOpenKeyExA(root, subkey.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, v = 0, size = 4;
  LONG rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
  RegCloseKey(k);
  // Type and size are both tested, because RegSetValueExA stores a DWORD of any length. On failure
  // *value is left alone.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != 4) return false;
  *value = v;
  return true;
}

bool ReadString(HKEY root, const std::string &subkey, const std::string &name, std::string *value) {
  HKEY k;
  if (RegOpenKeyExA(root, subkey.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The first call asks for the type and size, the second fetches the data. g_mutex is free
  // between them, so the value may change; the second call's own type and result are therefore
  // tested again.
  LONG rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, nullptr, &size);
  std::string buf(size, '\0');
  if (rc == ERROR_SUCCESS && type == REG_SZ)
    rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf.data()),
                          &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  // The value may have become shorter since the size was asked for.
  buf.resize(size);
  // Takes off one closing NUL, the one WriteString adds; a value stored without it is returned
  // whole.
  if (!buf.empty() && buf.back() == '\0') buf.pop_back();
  *value = buf;
  return true;
}

bool WriteDword(HKEY root, const std::string &subkey, const std::string &name, DWORD value) {
  HKEY k;
  // Creates the key and its missing parents, so callers need not prepare the path.
  if (RegCreateKeyExA(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  LONG rc =
      RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), 4);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

bool WriteString(HKEY root, const std::string &subkey, const std::string &name,
                 const std::string &value) {
  HKEY k;
  if (RegCreateKeyExA(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // The size counts the closing NUL, which also lets FormatValue use the quoted form for plain
  // text.
  LONG rc = RegSetValueExA(k, name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE *>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

}  // namespace reg
