// A local server whose replies a test writes, for checking what proxies take from a peer that
// does not keep to the wire. It offers the fake OPC server under a class of its own; every call
// is answered by the real stub unless a script names it:
//
// - IOPCCommon::SetClientName(Command(script)) arms one reply: the next call of script.iid's
//   method script.method, on any object, is answered with script.hr, then the `prefix` bytes
//   (the out arguments before the reference), then the reference (none, null, or a new probe
//   object written as refIid), then `trailing` zero bytes. The call's arguments are not read.
//   With Ref::kReal the real stub answers and the `trailing` bytes follow its reply.
// - IOPCCommon::GetErrorString(kProbeCountQuery) gives the number of probe objects alive in the
//   server, in decimal: a probe lives as long as someone holds a reference to it, so a
//   reference a proxy took and gave back shows as the count falling again.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "com/guid.h"
#include "com/objbase.h"
#include "com/utf.h"

namespace craftedreply {

constexpr CLSID CLSID_CraftedReplyServer = {
    0x5c1d8e02, 0x3b7a, 0x4f6e, {0x8a, 0x21, 0x0d, 0x6b, 0x93, 0x4e, 0x17, 0xc5}};

constexpr HRESULT kProbeCountQuery = HRESULT(0x7E57C0DE);

enum class Ref { kNone, kNull, kProbe, kReal };

struct Script {
  IID iid = GUID_NULL;
  uint32_t method = 0;
  HRESULT hr = S_OK;
  std::vector<uint8_t> prefix;
  Ref ref = Ref::kProbe;
  IID refIid = GUID_NULL;
  uint32_t trailing = 0;
};

inline const char *RefName(Ref r) {
  return r == Ref::kNone ? "none" : r == Ref::kNull ? "null" : r == Ref::kProbe ? "probe" : "real";
}

// Bytes as hex digits ("-" for none).
inline std::string Hex(const std::vector<uint8_t> &b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s.empty() ? "-" : s;
}
inline bool FromHex(const std::string &s, std::vector<uint8_t> *out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

// The client name that arms s.
inline std::u16string Command(const Script &s) {
  std::ostringstream o;
  o << "craft " << com::GuidToString(s.iid) << ' ' << s.method << ' ' << std::hex << uint32_t(s.hr)
    << std::dec << ' ' << Hex(s.prefix) << ' ' << RefName(s.ref) << ' '
    << com::GuidToString(s.refIid) << ' ' << s.trailing;
  return com::Utf8ToUtf16(o.str());
}

// Reads a command made by Command; false for any other text.
inline bool ParseCommand(const std::string &text, Script *s) {
  std::istringstream in(text);
  std::string word, iid, prefix, ref, refIid;
  uint32_t hr = 0;
  if (!(in >> word) || word != "craft") return false;
  if (!(in >> iid >> s->method >> std::hex >> hr >> std::dec >> prefix >> ref >> refIid >>
        s->trailing))
    return false;
  if (!com::GuidFromString(iid, &s->iid) || !com::GuidFromString(refIid, &s->refIid)) return false;
  if (!FromHex(prefix, &s->prefix)) return false;
  s->hr = HRESULT(hr);
  if (ref == "none")
    s->ref = Ref::kNone;
  else if (ref == "null")
    s->ref = Ref::kNull;
  else if (ref == "probe")
    s->ref = Ref::kProbe;
  else if (ref == "real")
    s->ref = Ref::kReal;
  else
    return false;
  return true;
}

}  // namespace craftedreply
