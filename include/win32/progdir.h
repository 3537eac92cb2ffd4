// The folder of the running program and its full path.
#pragma once
#include <string>

#include "win32/types.h"

// Full path of the running executable ("" when it cannot be read).
std::string GetProgramPath();
// Folder of the running executable, without a trailing '/'.
std::string GetProgramFolder();
// Windows-style: copies the program path (hModule must be null), returns its length,
// or `size` when truncated (the copy is then NUL-terminated at size - 1).
DWORD GetModuleFileNameA(void *hModule, char *buffer, DWORD size);
