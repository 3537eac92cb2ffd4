// The object archive: little-endian primitives, length-prefixed texts, list counts and
// object records that carry their class by name and schema. One encoding shared by the
// configuration file, the tag clipboard and the remote-station link.
//
// Storing writes to a sink (memory or file). Loading reads from bytes held in memory and is
// strict: every length and count is checked against the bytes that remain before anything is
// allocated, and every refusal throws CArchiveException with the byte offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win32/types.h"

namespace mfc {

class CArchive;

// Why an archive operation failed.
enum class ArchiveError {
  EndOfFile,     // fewer bytes remain than the record needs
  UnknownClass,  // a class name that the registry does not know
  WrongClass,    // a known class where another one is expected
  ClassName,     // a class name that is empty or 64 characters or longer
  BadIndex,      // an index beyond the table, or a class where an object is expected
  BadReference,  // a back-reference where none may stand, or to an object not fully read
  NullObject,    // a null object where one is required
  TooLarge,      // a count or length larger than the bytes that remain can hold
  TooDeep,       // objects nested deeper than the archive allows
  BadValue,      // a field whose value the reader cannot accept
  WriteFailed,   // the sink could not take the bytes
  ReadFailed,    // the source could not be read
};

const char *ArchiveErrorText(ArchiveError e);

class CArchiveException : public std::runtime_error {
 public:
  CArchiveException(ArchiveError cause, uint64_t offset, const std::string &detail);
  ArchiveError cause() const { return m_cause; }
  uint64_t offset() const { return m_offset; }

 private:
  ArchiveError m_cause;
  uint64_t m_offset;
};

// The record of one serialisable class: its name and schema, and how to make, fill and
// delete an object of it. Objects are handled as untyped pointers to the most derived type;
// the code that reads a list converts them by the class record it got back.
struct CRuntimeClass {
  const char *m_lpszClassName;
  WORD m_wSchema;
  void *(*m_pfnCreateObject)();
  void (*m_pfnDeleteObject)(void *);
  void (*m_pfnSerialize)(void *, CArchive &);
};

// Class name -> record. Names compare exactly.
class CClassRegistry {
 public:
  void Register(const CRuntimeClass *cls);
  const CRuntimeClass *Find(std::string_view name) const;

 private:
  std::vector<const CRuntimeClass *> m_classes;
};

// Where a storing archive's bytes go.
class CArchiveSink {
 public:
  virtual ~CArchiveSink() = default;
  // False when the bytes could not be written.
  virtual bool Write(const void *data, size_t n) = 0;
};

// Collects the bytes in memory.
class CMemorySink : public CArchiveSink {
 public:
  bool Write(const void *data, size_t n) override;
  const std::string &data() const { return m_data; }
  std::string take() { return std::move(m_data); }

 private:
  std::string m_data;
};

// Writes a temporary file beside the target and renames it over the target on Commit, so a
// failed or abandoned write never harms the previous file. Without Commit the temporary file
// is removed when the sink goes.
class CFileSink : public CArchiveSink {
 public:
  explicit CFileSink(std::string path);
  ~CFileSink() override;
  CFileSink(const CFileSink &) = delete;
  CFileSink &operator=(const CFileSink &) = delete;

  bool ok() const { return m_file != nullptr && !m_failed; }
  bool Write(const void *data, size_t n) override;
  // Flushes, syncs and renames the temporary file over the target. False on any failure
  // (the target is then unchanged); *error receives the system's reason.
  bool Commit(std::string *error = nullptr);
  const std::string &error() const { return m_error; }

 private:
  std::string m_path;
  std::string m_temp;
  FILE *m_file = nullptr;
  bool m_failed = false;
  std::string m_error;
};

// Reads a whole file for a loading archive. False (with the reason) when it cannot be read.
bool ReadArchiveFile(const std::string &path, std::string *bytes, std::string *error);

// What ReadObject found: the object (null for a null reference), its class, and whether it
// was read now (false for a back-reference to an object read earlier).
struct ObjectRef {
  void *object = nullptr;
  const CRuntimeClass *cls = nullptr;
  bool isNew = false;
};

class CArchive {
 public:
  enum Mode { store, load };
  static constexpr size_t kMaxClassName = 63;  // a name of 64 characters or more is refused
  static constexpr int kDefaultMaxDepth = 64;

  // A storing archive over a sink.
  explicit CArchive(CArchiveSink &sink);
  // A loading archive over bytes that outlive it; classes are made through the registry.
  CArchive(const void *data, size_t size, const CClassRegistry &registry);
  ~CArchive() = default;
  CArchive(const CArchive &) = delete;
  CArchive &operator=(const CArchive &) = delete;

  bool IsStoring() const { return m_mode == store; }
  bool IsLoading() const { return m_mode == load; }
  // Bytes written so far (storing) or read so far (loading).
  uint64_t GetPosition() const { return m_mode == store ? m_written : m_pos; }
  size_t Remaining() const { return m_size - m_pos; }
  bool AtEnd() const { return m_pos == m_size; }

  // The caller's context while serialising (the document being filled, say).
  void *m_pDocument = nullptr;

  // Nesting limit of object records while loading.
  void SetMaxDepth(int depth) { m_maxDepth = depth; }
  // The schema of the class most recently read for an object or a stand-alone class.
  WORD GetObjectSchema() const { return m_lastSchema; }

  // Primitives.
  void WriteByte(BYTE v);
  void WriteWord(WORD v);
  void WriteDword(DWORD v);
  void WriteDouble(double v);
  void WriteBytes(const void *p, size_t n);
  BYTE ReadByte();
  WORD ReadWord();
  DWORD ReadDword();
  double ReadDouble();

  // TEXT: n < 255 as a BYTE; n < 0xFFFE as 0xFF + WORD; otherwise 0xFF, 0xFFFF, DWORD.
  void WriteString(std::string_view s);
  std::string ReadString();

  // COUNT: a WORD below 0xFFFF, else 0xFFFF + DWORD.
  void WriteCount(DWORD n);
  // Reads a count and checks that `minElementBytes` per element fit in what remains.
  DWORD ReadCount(size_t minElementBytes = 2);

  // A stand-alone CLASS (embedded object or base-class part).
  void WriteClass(const CRuntimeClass *cls);
  // Reads a stand-alone CLASS and refuses any class but `expected`; returns its schema.
  WORD ReadClass(const CRuntimeClass *expected);

  // OBJECT: 0 for null; the index of an object written before; or CLASS and record.
  void WriteObject(const void *object, const CRuntimeClass *cls);
  // Reads an OBJECT whose class must be one of `allowed`. A new object is made through its
  // class record and its record read. A null reference is refused unless allowNull; a
  // back-reference is refused unless allowBackRef, and must name an object fully read
  // whose class is allowed. If the record throws, the new object is deleted through its
  // class record and the exception goes on.
  ObjectRef ReadObject(const CRuntimeClass *const *allowed, size_t nAllowed, bool allowNull = false,
                       bool allowBackRef = false);
  template <size_t N>
  ObjectRef ReadObject(const CRuntimeClass *const (&allowed)[N], bool allowNull = false,
                       bool allowBackRef = false) {
    return ReadObject(allowed, N, allowNull, allowBackRef);
  }

  // Throws a CArchiveException at the current position.
  [[noreturn]] void Fail(ArchiveError cause, const std::string &detail) const;

 private:
  struct Entry {
    void *object;  // null for a class entry
    const CRuntimeClass *cls;
    WORD schema;
    bool isClass;
    bool complete;
  };
  void Need(size_t n, const char *what) const;
  void Put(const void *p, size_t n);
  void WriteIndexTag(DWORD index, bool isClass);
  // Reads a class tag (new or back-reference) whose first WORD is w.
  const CRuntimeClass *ReadClassBody(WORD w, uint64_t at);
  void AddEntry(const Entry &e, uint64_t at);

  Mode m_mode;
  CArchiveSink *m_sink = nullptr;
  uint64_t m_written = 0;
  bool m_writeFailed = false;
  std::unordered_map<const void *, DWORD> m_storedObjects;
  std::unordered_map<const CRuntimeClass *, DWORD> m_storedClasses;
  DWORD m_nextIndex = 1;

  const BYTE *m_data = nullptr;
  size_t m_size = 0;
  size_t m_pos = 0;
  const CClassRegistry *m_registry = nullptr;
  std::vector<Entry> m_loaded;  // index i+1 -> entry i
  int m_depth = 0;
  int m_maxDepth = kDefaultMaxDepth;
  WORD m_lastSchema = 0;
};

}  // namespace mfc
