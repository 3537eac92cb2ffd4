/*
 * Loads a text file as lines without their endings, and saves gathered lines by writing a
 * temporary file and renaming it over the target.
 */
#include "line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

bool CLineFile::ReadAllLines(const std::string &path) {
  lines_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A UTF-8 byte order mark left in place would spoil a compare with the first line, such as a
    // header check.
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
  }
  return true;
}

bool CLineFile::Commit(const std::string &path) const {
  std::string text;
  for (const auto &l : lines_) {
    text += l;
    text += '\n';
  }
  // It lies beside the target because rename works only within one file system.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the new name does not reach the disk ahead of its contents.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}
