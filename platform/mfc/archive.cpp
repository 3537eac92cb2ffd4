/*
 * Stores and loads a little-endian stream of values, strings and object graphs, and replaces
 * archive files through a temporary one. WriteObject and ReadObject call the class's serialize
 * function, which calls back into the same archive for its fields and nested objects. Classes and
 * objects share one numbering in order of first appearance, and later mentions are written as that
 * number, so both directions must add entries in the same order. Stored bytes go through Put to a
 * sink; a CFileSink shows them under the final name only after Commit. Bad data and refused writes
 * are thrown as CArchiveException with a byte position.
 */
#include "mfc/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "win32/fileio.h"

namespace mfc {

namespace {

// The first WORD of an object selects its form: 0 is null, 0xFFFF starts a new class record,
// 0x7FFF says a DWORD index follows, another value with bit 15 set is a class index, and the rest
// are object indexes. As 0xFFFF has bit 15 set too, it must be tested before the class bit.
constexpr WORD kNullTag = 0;
constexpr WORD kNewClassTag = 0xFFFF;
constexpr WORD kClassTag = 0x8000;
constexpr WORD kBigObjectTag = 0x7FFF;
constexpr DWORD kBigClassTag = 0x80000000u;
// Keeps indexes clear of bit 31, which marks a class in the DWORD form.
constexpr DWORD kMaxMapCount = 0x3FFFFFFEu;

// Names may come straight from the data, so quotes, backslashes and bytes outside printable ASCII
// are escaped: a line feed shows as \x0A and the message stays on one line.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", u);
      out += b;
    }
  }
  return out + "\"";
}

// The process's file mask, read without changing it: the mask is shared by every thread.
mode_t CurrentFileMask() {
  // Stays in force when /proc cannot be read or has no Umask line.
  mode_t mask = 022;
  if (FILE *f = std::fopen("/proc/self/status", "r")) {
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

}  // namespace

const char *ArchiveErrorText(ArchiveError e) {
  switch (e) {
    case ArchiveError::EndOfFile:
      return "unexpected end of data";
    case ArchiveError::UnknownClass:
      return "unknown class";
    case ArchiveError::WrongClass:
      return "class not allowed here";
    case ArchiveError::ClassName:
      return "bad class name";
    case ArchiveError::BadIndex:
      return "bad object index";
    case ArchiveError::BadReference:
      return "bad object reference";
    case ArchiveError::NullObject:
      return "null object";
    case ArchiveError::TooLarge:
      return "count or length too large";
    case ArchiveError::TooDeep:
      return "objects nested too deeply";
    case ArchiveError::BadValue:
      return "bad field value";
    case ArchiveError::WriteFailed:
      return "write failed";
    case ArchiveError::ReadFailed:
      return "read failed";
  }
  return "archive error";
}

CArchiveException::CArchiveException(ArchiveError cause, uint64_t offset, const std::string &detail)
    : std::runtime_error(std::string(ArchiveErrorText(cause)) + " at byte " +
                         std::to_string(offset) + (detail.empty() ? "" : ": " + detail)),
      m_cause(cause),
      m_offset(offset) {}

// The first class registered under a name wins; a later one with the same name is ignored. Only
// the pointer is kept, so the class must outlive the registry.
void CClassRegistry::Register(const CRuntimeClass *cls) {
  for (auto *c : m_classes)
    if (c == cls || std::strcmp(c->m_lpszClassName, cls->m_lpszClassName) == 0) return;
  m_classes.push_back(cls);
}

const CRuntimeClass *CClassRegistry::Find(std::string_view name) const {
  for (auto *c : m_classes)
    if (name == c->m_lpszClassName) return c;
  return nullptr;
}

bool CMemorySink::Write(const void *data, size_t n) {
  m_data.append(static_cast<const char *>(data), n);
  return true;
}

CFileSink::CFileSink(std::string path) : m_path(std::move(path)) {
  // Through a symbolic link the file it names is replaced, and the link stays.
  struct stat lst;
  if (lstat(m_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char *real = realpath(m_path.c_str(), nullptr)) {
      m_path = real;
      std::free(real);
    }
  }
  // Next to the target, because rename cannot cross file systems. mkstemp puts the unique
  // characters into m_temp itself.
  m_temp = m_path + ".tmpXXXXXX";
  int fd = mkstemp(m_temp.data());
  if (fd < 0) {
    m_error = std::strerror(errno);
    // Nothing was created, so the destructor must find no name to unlink.
    m_temp.clear();
    return;
  }
  // Keep the old file's permissions, else the usual ones of a new file.
  struct stat st;
  // mkstemp creates the file for its owner only; without this step a replaced file would lose its
  // permissions.
  if (stat(m_path.c_str(), &st) == 0) {
    fchmod(fd, st.st_mode & 07777);
  } else {
    fchmod(fd, 0666 & ~CurrentFileMask());
  }
  m_file = fdopen(fd, "wb");
  if (!m_file) {
    m_error = std::strerror(errno);
    close(fd);
  }
}

// Without a successful Commit the temporary file is removed and the target keeps its old content.
CFileSink::~CFileSink() {
  if (m_file) std::fclose(m_file);
  if (!m_temp.empty()) unlink(m_temp.c_str());
}

bool CFileSink::Write(const void *data, size_t n) {
  // One failed write closes the sink to all later ones, and Commit then refuses too, so data with
  // a gap never replaces the target.
  if (!m_file || m_failed) return false;
  if (n && std::fwrite(data, 1, n, m_file) != n) {
    m_failed = true;
    m_error = std::strerror(errno);
    return false;
  }
  return true;
}

// The order matters: flush, fsync and close come before the rename, so the old file gives way only
// to data whose writing has succeeded. A failure at any step skips the rename and leaves the
// temporary file to the destructor.
bool CFileSink::Commit(std::string *error) {
  bool ok = m_file && !m_failed;
  if (ok && std::fflush(m_file) != 0) ok = false;
  if (ok && fsync(fileno(m_file)) != 0) ok = false;
  // An error recorded earlier is kept, since errno may have changed since then.
  if (!ok && m_error.empty()) m_error = m_file ? std::strerror(errno) : "cannot create the file";
  if (m_file) {
    if (std::fclose(m_file) != 0 && ok) {
      ok = false;
      m_error = std::strerror(errno);
    }
    m_file = nullptr;
  }
  if (ok && std::rename(m_temp.c_str(), m_path.c_str()) != 0) {
    ok = false;
    m_error = std::strerror(errno);
  }
  if (ok) m_temp.clear();  // renamed: nothing to remove
  m_failed = !ok;
  if (!ok && error) *error = m_error;
  return ok;
}

bool ReadArchiveFile(const std::string &path, std::string *bytes, std::string *error) {
  bool exists = false;
  if (fileio::ReadWholeFile(path, bytes, &exists)) return true;
  if (error) *error = exists ? "the file cannot be read" : "the file does not exist";
  return false;
}

CArchive::CArchive(CArchiveSink &sink) : m_mode(store), m_sink(&sink) {}

// Keeps pointers only: the data and the registry must outlive the archive.
CArchive::CArchive(const void *data, size_t size, const CClassRegistry &registry)
    : m_mode(load), m_data(static_cast<const BYTE *>(data)), m_size(size), m_registry(&registry) {}

void CArchive::Fail(ArchiveError cause, const std::string &detail) const {
  throw CArchiveException(cause, GetPosition(), detail);
}

// Using the archive in the wrong direction is a caller's mistake and gives logic_error; short data
// gives CArchiveException. Comparing n with the remainder avoids m_pos + n, which could wrap for a
// huge n.
void CArchive::Need(size_t n, const char *what) const {
  if (m_mode != load) throw std::logic_error("read from a storing archive");
  if (n > m_size - m_pos)
    Fail(ArchiveError::EndOfFile, std::string(what) + " needs " + std::to_string(n) + " bytes, " +
                                      std::to_string(m_size - m_pos) + " remain");
}

void CArchive::Put(const void *p, size_t n) {
  if (m_mode != store) throw std::logic_error("write to a loading archive");
  // A refused write is remembered, so later writes fail as well even if a caller catches the first
  // exception. m_written then still counts only accepted bytes.
  if (m_writeFailed || !m_sink->Write(p, n)) {
    m_writeFailed = true;
    Fail(ArchiveError::WriteFailed, "the sink refused the data");
  }
  m_written += n;
}

void CArchive::WriteByte(BYTE v) { Put(&v, 1); }
void CArchive::WriteWord(WORD v) {
  // Shifts fix the byte order whatever the host's is: 0x1234 is stored as 34 12.
  BYTE b[2] = {BYTE(v), BYTE(v >> 8)};
  Put(b, 2);
}
void CArchive::WriteDword(DWORD v) {
  BYTE b[4] = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
  Put(b, 4);
}
void CArchive::WriteDouble(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  BYTE b[8];
  for (int i = 0; i < 8; ++i) b[i] = BYTE(u >> (8 * i));
  Put(b, 8);
}
void CArchive::WriteBytes(const void *p, size_t n) { Put(p, n); }

BYTE CArchive::ReadByte() {
  Need(1, "a BYTE");
  return m_data[m_pos++];
}
WORD CArchive::ReadWord() {
  Need(2, "a WORD");
  WORD v = WORD(m_data[m_pos] | (m_data[m_pos + 1] << 8));
  m_pos += 2;
  return v;
}
DWORD CArchive::ReadDword() {
  Need(4, "a DWORD");
  DWORD v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | m_data[m_pos + i];
  m_pos += 4;
  return v;
}
double CArchive::ReadDouble() {
  Need(8, "a DOUBLE");
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | m_data[m_pos + i];
  m_pos += 8;
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

// Lengths below 255 take one byte, those below 0xFFFE take 0xFF and a WORD, larger ones 0xFF,
// 0xFFFF and a DWORD. 300 characters start with FF 2C 01. A length of exactly 0xFFFE needs the
// long form, because ReadString takes that WORD as the Unicode mark.
void CArchive::WriteString(std::string_view s) {
  size_t n = s.size();
  if (n > 0xFFFFFFFFu) Fail(ArchiveError::TooLarge, "text longer than 4 GB");
  if (n < 0xFF) {
    WriteByte(BYTE(n));
  } else if (n < 0xFFFE) {
    WriteByte(0xFF);
    WriteWord(WORD(n));
  } else {
    WriteByte(0xFF);
    WriteWord(0xFFFF);
    WriteDword(DWORD(n));
  }
  Put(s.data(), n);
}

std::string CArchive::ReadString() {
  // Errors about the length point to the start of the string, not to where reading stopped.
  uint64_t at = GetPosition();
  size_t n = ReadByte();
  if (n == 0xFF) {
    n = ReadWord();
    if (n == 0xFFFE)
      throw CArchiveException(ArchiveError::BadValue, at, "text length 0xFFFE marks Unicode text");
    if (n == 0xFFFF) n = ReadDword();
  }
  // Checked before the string is built, so a false length cannot cause a huge allocation.
  if (n > Remaining())
    throw CArchiveException(
        ArchiveError::EndOfFile, at,
        "text of " + std::to_string(n) + " bytes, " + std::to_string(Remaining()) + " remain");
  std::string s(reinterpret_cast<const char *>(m_data + m_pos), n);
  m_pos += n;
  return s;
}

// 0xFFFF is the escape value, so 65534 still fits in the WORD while 65535 takes six bytes: FF FF
// FF FF 00 00.
void CArchive::WriteCount(DWORD n) {
  if (n < 0xFFFF) {
    WriteWord(WORD(n));
  } else {
    WriteWord(0xFFFF);
    WriteDword(n);
  }
}

// minElementBytes is the least an element can occupy; 0 turns the check off. With 4, a count of
// 1000 is refused when only 3999 bytes remain, before the caller reserves room for it. The product
// is 64-bit so that it does not wrap at 32 bits.
DWORD CArchive::ReadCount(size_t minElementBytes) {
  uint64_t at = GetPosition();
  DWORD n = ReadWord();
  if (n == 0xFFFF) n = ReadDword();
  if (minElementBytes && uint64_t(n) * minElementBytes > Remaining())
    throw CArchiveException(ArchiveError::TooLarge, at,
                            "count " + std::to_string(n) + " cannot fit in the " +
                                std::to_string(Remaining()) + " bytes that remain");
  return n;
}

// Index 5 becomes 0x0005 for an object and 0x8005 for a class. From 0x7FFF on, the WORD 0x7FFF is
// followed by a DWORD whose bit 31 marks a class.
void CArchive::WriteIndexTag(DWORD index, bool isClass) {
  if (index < kBigObjectTag) {
    WriteWord(WORD(isClass ? (index | kClassTag) : index));
  } else {
    WriteWord(kBigObjectTag);
    WriteDword(isClass ? (index | kBigClassTag) : index);
  }
}

// The full record with schema and name is written once per class; later uses write its index. The
// class takes a number of its own, as ReadClassBody does through AddEntry.
void CArchive::WriteClass(const CRuntimeClass *cls) {
  auto it = m_storedClasses.find(cls);
  if (it != m_storedClasses.end()) {
    WriteIndexTag(it->second, true);
    return;
  }
  size_t len = std::strlen(cls->m_lpszClassName);
  if (len == 0 || len > kMaxClassName) Fail(ArchiveError::ClassName, Quoted(cls->m_lpszClassName));
  if (m_nextIndex > kMaxMapCount) Fail(ArchiveError::TooLarge, "too many objects");
  WriteWord(kNewClassTag);
  WriteWord(cls->m_wSchema);
  WriteWord(WORD(len));
  Put(cls->m_lpszClassName, len);
  m_storedClasses.emplace(cls, m_nextIndex++);
}

// Objects are recognised by address: the same pointer a second time becomes an index. An object
// must therefore stay alive until the archive is finished, or a new one at its address would be
// written as a reference to it.
void CArchive::WriteObject(const void *object, const CRuntimeClass *cls) {
  if (!object) {
    WriteWord(kNullTag);
    return;
  }
  auto it = m_storedObjects.find(object);
  if (it != m_storedObjects.end()) {
    WriteIndexTag(it->second, false);
    return;
  }
  WriteClass(cls);
  if (m_nextIndex > kMaxMapCount) Fail(ArchiveError::TooLarge, "too many objects");
  // Numbered before its fields are written, in step with ReadObject: if the class gets 1, the
  // object gets 2 and a new class inside it 3.
  m_storedObjects.emplace(object, m_nextIndex++);
  cls->m_pfnSerialize(const_cast<void *>(object), *this);
}

void CArchive::AddEntry(const Entry &e, uint64_t at) {
  if (m_loaded.size() >= kMaxMapCount)
    throw CArchiveException(ArchiveError::TooLarge, at, "too many objects");
  m_loaded.push_back(e);
}

// w is the tag already read and at its position, used for errors. Returns nullptr when the tag is
// an object index, and leaves the class's schema in m_lastSchema for the caller.
const CRuntimeClass *CArchive::ReadClassBody(WORD w, uint64_t at) {
  if (w == kNewClassTag) {
    WORD schema = ReadWord();
    WORD len = ReadWord();
    if (len == 0 || len > kMaxClassName)
      throw CArchiveException(ArchiveError::ClassName, at,
                              "class name of " + std::to_string(len) + " characters");
    Need(len, "a class name");
    std::string_view name(reinterpret_cast<const char *>(m_data + m_pos), len);
    m_pos += len;
    const CRuntimeClass *cls = m_registry->Find(name);
    if (!cls) throw CArchiveException(ArchiveError::UnknownClass, at, Quoted(name));
    m_lastSchema = schema;
    AddEntry({nullptr, cls, schema, true, true}, at);
    return cls;
  }
  DWORD index;
  if (w == kBigObjectTag) {
    DWORD big = ReadDword();
    if (!(big & kBigClassTag)) return nullptr;  // an object index: not a class
    index = big & ~kBigClassTag;
  } else if (w & kClassTag) {
    index = w & ~kClassTag;
  } else {
    return nullptr;
  }
  // Indexes start at 1, so 0 is as bad as one past the table.
  if (index == 0 || index > m_loaded.size())
    throw CArchiveException(ArchiveError::BadIndex, at,
                            "class index " + std::to_string(index) + " beyond the table");
  const Entry &e = m_loaded[index - 1];
  if (!e.isClass)
    throw CArchiveException(ArchiveError::BadIndex, at,
                            "index " + std::to_string(index) + " names an object, not a class");
  m_lastSchema = e.schema;  // the schema its first record carried
  return e.cls;
}

// Reads a class tag with no object after it and returns the schema stored with the class. The
// first test lets kBigObjectTag through, since only the DWORD after it tells class from object;
// ReadClassBody then returns nullptr for an object.
WORD CArchive::ReadClass(const CRuntimeClass *expected) {
  uint64_t at = GetPosition();
  WORD w = ReadWord();
  if (w != kNewClassTag && !(w & kClassTag) && w != kBigObjectTag)
    throw CArchiveException(ArchiveError::BadIndex, at, "an object tag where a class is expected");
  const CRuntimeClass *cls = ReadClassBody(w, at);
  if (!cls)
    throw CArchiveException(ArchiveError::BadIndex, at, "an object tag where a class is expected");
  if (cls != expected) {
    throw CArchiveException(ArchiveError::WrongClass, at,
                            Quoted(cls->m_lpszClassName) + " where " +
                                Quoted(expected->m_lpszClassName) + " is expected");
  }
  return m_lastSchema;
}

// Returns an empty reference for null, an earlier object for an index, or a newly created one. The
// last member is true only for the new object, so a caller can tell it from a shared one.
ObjectRef CArchive::ReadObject(const CRuntimeClass *const *allowed, size_t nAllowed, bool allowNull,
                               bool allowBackRef) {
  auto isAllowed = [&](const CRuntimeClass *c) {
    for (size_t i = 0; i < nAllowed; ++i)
      if (allowed[i] == c) return true;
    return false;
  };
  auto names = [&] {
    std::string s;
    for (size_t i = 0; i < nAllowed; ++i)
      s += (i ? " or " : "") + Quoted(allowed[i]->m_lpszClassName);
    return s;
  };
  uint64_t at = GetPosition();
  WORD w = ReadWord();
  if (w == kNullTag) {
    if (!allowNull)
      throw CArchiveException(ArchiveError::NullObject, at,
                              "a null object where " + names() + " is expected");
    return {};
  }
  // A back-reference to an object read before.
  bool objectIndex = false;
  DWORD index = 0;
  if (w == kBigObjectTag) {
    size_t save = m_pos;
    DWORD big = ReadDword();
    if (!(big & kBigClassTag)) {
      objectIndex = true;
      index = big;
    } else {
      // The DWORD is a class index, so it is given back for ReadClassBody to read again.
      m_pos = save;
    }
  } else if (w != kNewClassTag && !(w & kClassTag)) {
    objectIndex = true;
    index = w;
  }
  if (objectIndex) {
    if (index == 0 || index > m_loaded.size())
      throw CArchiveException(ArchiveError::BadIndex, at,
                              "object index " + std::to_string(index) + " beyond the table");
    const Entry &e = m_loaded[index - 1];
    if (e.isClass)
      throw CArchiveException(ArchiveError::BadIndex, at,
                              "index " + std::to_string(index) + " names a class, not an object");
    if (!allowBackRef)
      throw CArchiveException(
          ArchiveError::BadReference, at,
          "a reference to object " + std::to_string(index) + " where no shared object may stand");
    // An object is incomplete while its serialize function runs, so a child that refers to its
    // parent is refused here, as is one naming an object whose reading failed.
    if (!e.complete)
      throw CArchiveException(
          ArchiveError::BadReference, at,
          "a reference to object " + std::to_string(index) + ", which is not fully read");
    if (!isAllowed(e.cls))
      throw CArchiveException(
          ArchiveError::WrongClass, at,
          "object of " + Quoted(e.cls->m_lpszClassName) + " where " + names() + " is expected");
    return {e.object, e.cls, false};
  }
  // A new object: its class, then its record.
  const CRuntimeClass *cls = ReadClassBody(w, at);
  if (!cls) throw CArchiveException(ArchiveError::BadIndex, at, "bad class tag");
  if (!isAllowed(cls))
    throw CArchiveException(ArchiveError::WrongClass, at,
                            Quoted(cls->m_lpszClassName) + " where " + names() + " is expected");
  // Each nested object adds calls to the stack; the limit stops data that nests without end before
  // another object is created.
  if (m_depth >= m_maxDepth)
    throw CArchiveException(ArchiveError::TooDeep, at,
                            "more than " + std::to_string(m_maxDepth) + " levels");
  // The position is kept and not a reference, because nested objects append to m_loaded and may
  // move its entries. The slot is taken before the fields are read, to match the writer's
  // numbering.
  size_t slot = m_loaded.size();
  AddEntry({nullptr, cls, m_lastSchema, false, false}, at);
  void *obj = cls->m_pfnCreateObject();
  m_loaded[slot].object = obj;
  ++m_depth;
  try {
    cls->m_pfnSerialize(obj, *this);
  } catch (...) {
    --m_depth;
    // The table must not keep a pointer to the deleted object. complete stays false, so a later
    // reference to this index is refused.
    m_loaded[slot].object = nullptr;
    cls->m_pfnDeleteObject(obj);
    throw;
  }
  --m_depth;
  m_loaded[slot].complete = true;
  return {obj, cls, true};
}

}  // namespace mfc
