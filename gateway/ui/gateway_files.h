// File and profile support of the gateway programs: the private-profile reads and writes of
// their settings files, where the files live, the "FilePatch" profile value written at every
// start, and the lock that keeps a second copy of a gateway from running.
#pragma once
#include <string>

// The key's text (default "", at most 199 characters) of section in the INI file.
std::string ReadProfileString(const std::string &file, const std::string &section,
                              const std::string &key);
// Sets the key's text; false when the file cannot be written.
bool WriteProfileValue(const std::string &file, const std::string &section, const std::string &key,
                       const std::string &value);
// A decimal number at the start of text (leading blanks skipped; 0 when there is none), in
// 32 bits with wrap-around like the C library's reading.
long ReadDecimal(const std::string &text);

// The folder (with a trailing '/') for a gateway's files: the program's folder when files can
// be made there, else the per-user data folder ${XDG_DATA_HOME:-~/.local/share}/quovin/<app>/
// (made when missing).
std::string GatewayFileFolder(const std::string &programFolder, const std::string &app);

// Writes Software\MORVAX\<app>\Settings "FilePatch" = the program's full path in the current
// user's profile. False when the profile cannot be written.
bool WriteFilePatch(const std::string &app, const std::string &programPath);

// One running copy per user and caption: the first copy holds an exclusive lock on a file in
// the user's runtime folder until it ends (an ended or crashed copy lets it go at once).
class CSingleInstance {
 public:
  CSingleInstance() = default;
  ~CSingleInstance();
  CSingleInstance(const CSingleInstance &) = delete;
  CSingleInstance &operator=(const CSingleInstance &) = delete;
  // True when this process is now the copy running under caption; false when another holds
  // it (or the lock file cannot be made).
  bool Acquire(const std::string &caption);

 private:
  int fd_ = -1;
};
