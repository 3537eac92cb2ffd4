// The gateways' list files as lines of text: read whole (a UTF-8 byte-order mark at the start
// and the CR of CRLF line ends are taken off, so files edited on other systems read the
// same), and written whole, replacing the old file only once the new one is complete.
#pragma once
#include <string>
#include <vector>

class CLineFile {
 public:
  // Replaces Lines() with the file's lines (each without its line break). False, with no
  // lines, when the file cannot be opened.
  bool ReadAllLines(const std::string &path);
  const std::vector<std::string> &Lines() const { return lines_; }

  // Starts a new file's content; WriteLine appends one line; Commit writes the lines to path
  // (LF line ends) through a temporary file renamed over the old one. False when the file
  // cannot be created or written (the old file is then left as it was).
  void Clear() { lines_.clear(); }
  void WriteLine(const std::string &text) { lines_.push_back(text); }
  bool Commit(const std::string &path) const;

 private:
  std::vector<std::string> lines_;
};
