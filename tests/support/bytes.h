// Builds byte strings by hand for golden tests of binary formats (little-endian).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace testbytes {

class Bytes {
 public:
  Bytes &b(uint8_t v) {
    s_ += char(v);
    return *this;
  }
  Bytes &w(uint16_t v) { return b(uint8_t(v)).b(uint8_t(v >> 8)); }
  Bytes &d(uint32_t v) { return w(uint16_t(v)).w(uint16_t(v >> 16)); }
  Bytes &q(uint64_t v) { return d(uint32_t(v)).d(uint32_t(v >> 32)); }
  Bytes &f64(double v) {
    uint64_t u;
    static_assert(sizeof u == sizeof v);
    __builtin_memcpy(&u, &v, 8);
    return q(u);
  }
  Bytes &raw(std::string_view t) {
    s_.append(t);
    return *this;
  }
  Bytes &raw(std::initializer_list<uint8_t> l) {
    for (auto v : l) b(v);
    return *this;
  }
  Bytes &add(const Bytes &o) {
    s_ += o.s_;
    return *this;
  }
  // A text with the archive's length prefix of the short form (below 255 bytes).
  Bytes &text(std::string_view t) { return b(uint8_t(t.size())).raw(t); }
  const std::string &str() const { return s_; }
  size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

}  // namespace testbytes
