/*
 * Reads and edits INI files in the manner of the Windows profile functions. Nothing is cached:
 * each call loads the file into an IniText, which keeps the lines as text so that comments, blank
 * lines and order survive an edit. Lookups run from FindSection to FindKey within the section's
 * line range, ignoring case. Writes lock the file, load it again, change single lines and replace
 * the whole file.
 */
#include "win32/profile.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/fileio.h"

namespace {

std::string Trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool IEq(const std::string &a, const std::string &b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

struct IniText {
  std::vector<std::string> lines;  // without line ends
  bool crlf = false;
  bool finalNewline = true;

  void Load(const std::string &content) {
    lines.clear();
    // One CRLF anywhere makes Text end its lines with CRLF, so a file with mixed line ends comes
    // out uniform.
    crlf = content.find("\r\n") != std::string::npos;
    size_t start = 0;
    for (size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\n') {
        std::string l = content.substr(start, i - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        start = i + 1;
      }
    }
    // Also true for empty content. "a", a newline and "b" give two lines and false, and Text then
    // leaves the last line without an end.
    finalNewline = start == content.size();
    if (start < content.size()) {
      std::string l = content.substr(start);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
  }

  std::string Text() const {
    std::string out, eol = crlf ? "\r\n" : "\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      if (i + 1 < lines.size() || finalNewline) out += eol;
    }
    return out;
  }

  // Section name of a header line, or false.
  static bool Header(const std::string &line, std::string *name) {
    std::string t = Trim(line);
    if (t.size() < 2 || t[0] != '[') return false;
    // Text after the first ']' is ignored: "[ Main ] x" names the section Main.
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = Trim(t.substr(1, close - 1));
    return true;
  }

  static bool KeyLine(const std::string &line, std::string *key, std::string *value) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    // The first '=' splits the line, so "a = b=c" gives key a and value b=c.
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    if (value) *value = Trim(t.substr(eq + 1));
    return true;
  }

  // Index of the section's header line, or -1.
  long FindSection(const std::string &section) const {
    std::string name;
    // The first matching header wins; key lookups do not reach a later section of the same name.
    for (size_t i = 0; i < lines.size(); ++i)
      if (Header(lines[i], &name) && IEq(name, section)) return long(i);
    return -1;
  }

  // One past the section's last line.
  size_t SectionEnd(long header) const {
    std::string name;
    size_t i = size_t(header) + 1;
    while (i < lines.size() && !Header(lines[i], &name)) ++i;
    return i;
  }

  // Takes FindSection's -1 as it is and answers -1. The value is overwritten by each key line
  // passed on the way, so it means something only when a line was found.
  long FindKey(long header, const std::string &key, std::string *value) const {
    if (header < 0) return -1;
    std::string k;
    for (size_t i = size_t(header) + 1, end = SectionEnd(header); i < end; ++i)
      if (KeyLine(lines[i], &k, value) && IEq(k, key)) return long(i);
    return -1;
  }
};

bool LoadFile(const char *file, IniText *ini) {
  std::string content;
  if (!file || !fileio::ReadWholeFile(file, &content)) return false;
  ini->Load(content);
  return true;
}

std::string Unquote(const std::string &v) {
  // Two characters are needed, so a value that is a single quote mark is left alone.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

DWORD CopyOut(const std::string &s, char *buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  // One byte is kept for the NUL, which the result does not count: "hello" into 4 bytes gives
  // "hel" and 3.
  size_t n = std::min<size_t>(s.size(), size - 1);
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  return DWORD(n);
}

DWORD CopyList(const std::vector<std::string> &items, char *buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  // One byte cannot hold the two closing NULs, and size - 2 below would wrap around.
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  size_t pos = 0;
  for (auto &it : items) {
    // A name needs its own NUL and the list's closing one. In 16 bytes, "one" and "two" take 4
    // bytes each and the result is 8. In 7 bytes, "one" takes 4, a single letter of "two" still
    // fits, and the result is 5.
    if (pos + it.size() + 2 > size) {
      // Truncated: copy what fits and end with two NULs. When the names so far fill the
      // buffer to size - 1, nothing of this one fits and the last NUL is doubled.
      size_t room = pos < size - 2 ? size - 2 - pos : 0;
      std::memcpy(buffer + pos, it.data(), room);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + pos, it.c_str(), it.size() + 1);
    pos += it.size() + 1;
  }
  buffer[pos] = '\0';
  return DWORD(pos);
}

}  // namespace

namespace ini {

std::vector<std::string> Sections(const std::string &file) {
  std::vector<std::string> out;
  IniText t;
  if (!LoadFile(file.c_str(), &t)) return out;
  std::string name;
  for (auto &l : t.lines)
    if (IniText::Header(l, &name)) out.push_back(name);
  return out;
}

std::vector<std::string> Keys(const std::string &file, const std::string &section) {
  std::vector<std::string> out;
  IniText t;
  if (!LoadFile(file.c_str(), &t)) return out;
  long h = t.FindSection(section);
  if (h < 0) return out;
  std::string k;
  for (size_t i = size_t(h) + 1, end = t.SectionEnd(h); i < end; ++i)
    if (IniText::KeyLine(t.lines[i], &k, nullptr)) out.push_back(k);
  return out;
}

std::string ReadString(const std::string &file, const std::string &section, const std::string &key,
                       const std::string &defaultValue) {
  IniText t;
  std::string v;
  if (!LoadFile(file.c_str(), &t) || t.FindKey(t.FindSection(section), key, &v) < 0)
    return defaultValue;
  return Unquote(v);
}

}  // namespace ini

DWORD GetPrivateProfileStringA(const char *section, const char *key, const char *defaultValue,
                               char *buffer, DWORD size, const char *fileName) {
  if (!fileName) return CopyOut(defaultValue ? defaultValue : "", buffer, size);
  // A null section asks for the section names and a null key for the section's keys. The default
  // plays no part in either list.
  if (!section) return CopyList(ini::Sections(fileName), buffer, size);
  if (!key) return CopyList(ini::Keys(fileName, section), buffer, size);
  std::string def = defaultValue ? Trim(defaultValue) : "";
  return CopyOut(ini::ReadString(fileName, section, key, def), buffer, size);
}

INT GetPrivateProfileIntA(const char *section, const char *key, INT defaultValue,
                          const char *fileName) {
  if (!section || !key || !fileName) return defaultValue;
  IniText t;
  std::string v;
  if (!LoadFile(fileName, &t) || t.FindKey(t.FindSection(section), key, &v) < 0)
    return defaultValue;
  v = Unquote(v);
  const char *p = v.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  // Reading stops at the first character that is not a digit: "12abc" gives 12. A key that is
  // present but has no digits gives 0, not the default.
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p++ - '0');
    if (n > 0xFFFFFFFFll) n = 0xFFFFFFFFll;  // saturate; the result wraps like a 32-bit value
  }
  // Going through uint32_t lets the full unsigned range in: 4294967295 becomes -1.
  return INT(uint32_t(neg ? -n : n));
}

BOOL WritePrivateProfileStringA(const char *section, const char *key, const char *value,
                                const char *fileName) {
  if (!fileName || !section) return FALSE;
  bool exists = false;
  std::string dummy;
  // Tested before locking because the lock creates a missing file, and a deletion should not leave
  // an empty one behind.
  fileio::ReadWholeFile(fileName, &dummy, &exists);
  if (!exists && (!key || !value)) return TRUE;  // nothing to delete
  fileio::ExclusiveFileLock lock(fileName);
  std::string content;
  // Read again under the lock, since the file may have changed since the first look. The lock
  // lasts until the return and so covers the replacement too.
  if (!lock.ok() || !lock.Read(&content)) return FALSE;
  IniText t;
  t.Load(content);
  long h = t.FindSection(section);
  if (!key) {
    if (h < 0) return TRUE;
    // Removes the header and all lines up to the next header, comments included.
    t.lines.erase(t.lines.begin() + h, t.lines.begin() + long(t.SectionEnd(h)));
  } else if (!value) {
    long k = t.FindKey(h, key, nullptr);
    if (k < 0) return TRUE;
    t.lines.erase(t.lines.begin() + k);
  } else {
    std::string line = std::string(key) + "=" + value;
    if (h < 0) {
      // Sets the new section off with a blank line, unless the file is empty or already ends in
      // one.
      if (!t.lines.empty() && !Trim(t.lines.back()).empty()) t.lines.push_back("");
      t.lines.push_back(std::string("[") + section + "]");
      t.lines.push_back(line);
      t.finalNewline = true;
    } else if (long k = t.FindKey(h, key, nullptr); k >= 0) {
      t.lines[size_t(k)] = line;
    } else {
      // Steps back over trailing blank lines, so the gap before the next header stays. For "[A]",
      // "x=1", "", "[B]" the section ends at 3 and the new line goes in at 2.
      size_t end = t.SectionEnd(h);
      while (end > size_t(h) + 1 && Trim(t.lines[end - 1]).empty()) --end;
      t.lines.insert(t.lines.begin() + long(end), line);
      // The new line is now the file's last, so it gets a line end whatever the old last line had.
      if (end + 1 == t.lines.size()) t.finalNewline = true;
    }
  }
  return fileio::AtomicReplace(fileName, t.Text()) ? TRUE : FALSE;
}
