// The registry store: a Windows-style registry kept in one text file per hive.
//
// Files: <root>/HKEY_LOCAL_MACHINE.reg and <root>/HKEY_CURRENT_USER.reg, where <root> is
// $QUOVIN_REGISTRY_DIR, else ${XDG_CONFIG_HOME:-~/.config}/quovin/registry. The syntax is
// the one of a registry export, so a person can read, back up and edit the files:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\MORVAX\QUOVINSvr\Settings]
//   "Version"="1.16"
//   "DialogOpenFlag"=dword:00000001
//   "Blob"=hex:01,02,ff
//
// "text" is a REG_SZ whose stored bytes are the text and one terminating NUL, with \\ and \"
// escaped. Any other REG_SZ (no NUL, several NULs, control characters) is written as
// hex(1):<its bytes as stored>; other types as hex(<type in hexadecimal>):<bytes>. @ names a
// key's default value. Lines beginning with ';' are comments; a value line may continue on the
// next with a trailing '\'. What is written always reads back: key and value names that hold
// a line end (CR or LF) are refused with ERROR_INVALID_PARAMETER, and so are keys more than
// 512 levels below their hive (a file holding one is reported like any other fault).
//
// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes. Key and value names compare
// without regard to case and keep the case they were created with. Every change re-reads the
// file under an exclusive lock, writes a temporary file and renames it over the old one
// (fileio::AtomicFile: a hive that is a symbolic link stays one), so several threads and
// processes may use the store at once. Reads parse the file only when it changed. A file that does not parse is
// reported (RegistryLastError names the file and line) and never overwritten: reads of that
// hive fail with ERROR_BADDB and so do changes.
#pragma once
#include <string>

#include "win32/types.h"

struct RegKeyObject;
using HKEY = RegKeyObject *;
using PHKEY = HKEY *;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(uintptr_t(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(uintptr_t(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(uintptr_t(0x80000002u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Creates the key (and its parents) or opens it. disposition (optional) receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LONG RegCreateKeyExA(HKEY root, const char *subkey, DWORD reserved, char *cls, DWORD options,
                     REGSAM sam, void *security, PHKEY result, DWORD *disposition);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegOpenKeyExA(HKEY root, const char *subkey, DWORD options, REGSAM sam, PHKEY result);
LONG RegCloseKey(HKEY key);
// Windows semantics: type and size are optional; with data null only type and size are
// returned; a buffer that is too small gives ERROR_MORE_DATA with the needed size.
LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size);
LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size);
LONG RegDeleteValueA(HKEY key, const char *name);
// Deletes subkey (or, with subkey null or "", the key's values and subkeys) and all below it.
LONG RegDeleteTreeA(HKEY key, const char *subkey);
// Deletes a key that has no subkeys.
LONG RegDeleteKeyA(HKEY key, const char *subkey);
// Enumerates the direct subkeys in name order; nameLen is in/out (characters, without NUL).
LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *nameLen, DWORD *reserved, char *cls,
                   DWORD *clsLen, FILETIME *lastWrite);
// Enumerates the values in the order they are stored.
LONG RegEnumValueA(HKEY key, DWORD index, char *name, DWORD *nameLen, DWORD *reserved, DWORD *type,
                   BYTE *data, DWORD *dataLen);

// The message of the last parse failure of a hive file in this process ("" when none),
// for example "/home/u/.config/quovin/registry/HKEY_LOCAL_MACHINE.reg:12: expected '='".
std::string RegistryLastError();
// The directory that holds the hive files now.
std::string RegistryRootDir();

// Convenience helpers over the functions above.
namespace reg {
bool ReadDword(HKEY root, const std::string &subkey, const std::string &name, DWORD *value);
bool ReadString(HKEY root, const std::string &subkey, const std::string &name, std::string *value);
bool WriteDword(HKEY root, const std::string &subkey, const std::string &name, DWORD value);
bool WriteString(HKEY root, const std::string &subkey, const std::string &name,
                 const std::string &value);
}  // namespace reg
