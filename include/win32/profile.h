// Private-profile (INI) files with the Windows semantics: sections and keys compare without
// regard to case, every other line of the file is kept as it is, a key that is missing gives
// the default, CRLF and LF line ends are both read. Writes replace the file atomically
// (temporary file + rename) under an exclusive lock and keep the file's line-end style
// (LF for a new file).
#pragma once
#include <string>
#include <vector>

#include "win32/types.h"

// Copies the key's value (surrounding blanks and one pair of enclosing quotes removed) or the
// default into buffer, at most size - 1 characters and a NUL. Returns the characters copied.
// With section null: the section names, each NUL-terminated, then one more NUL; with key null:
// the section's key names the same way (truncated lists end in two NULs; the return is then
// size - 2).
DWORD GetPrivateProfileStringA(const char *section, const char *key, const char *defaultValue,
                               char *buffer, DWORD size, const char *fileName);
// The key's value read as a decimal integer (leading blanks, an optional sign and the digits
// that follow; a value that starts with no digit gives 0), or the default when missing.
INT GetPrivateProfileIntA(const char *section, const char *key, INT defaultValue,
                          const char *fileName);
// Sets key=value in section (created at the end of the file when missing). value null deletes
// the key; key null deletes the whole section. Returns FALSE when the file cannot be written.
BOOL WritePrivateProfileStringA(const char *section, const char *key, const char *value,
                                const char *fileName);

// C++ forms.
namespace ini {
std::string ReadString(const std::string &file, const std::string &section, const std::string &key,
                       const std::string &defaultValue);
std::vector<std::string> Sections(const std::string &file);
std::vector<std::string> Keys(const std::string &file, const std::string &section);
}  // namespace ini
