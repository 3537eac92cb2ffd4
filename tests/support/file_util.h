/*
 * Copies whole files to and from strings in binary mode, byte for byte.
 */
#pragma once
#include <fstream>
#include <iterator>
#include <string>

namespace testenv {
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A path that cannot be opened yields "", just like an empty file.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}
}  // namespace testenv
