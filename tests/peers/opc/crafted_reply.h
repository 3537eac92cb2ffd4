// A local server whose replies a test writes, for checking what proxies take from a peer that
// does not keep to the wire. It offers the fake OPC server under a class of its own; every call
// is answered by the real stub unless a script names it:
//
// - IOPCCommon::SetClientName(Command(script)) arms one reply: the next call of script.iid's
//   method script.method, on any object, is answered with script.hr, then `prefix` zero bytes
//   (the out arguments before the reference), then the reference (none, null, or a new probe
//   object written as refIid), then `trailing` zero bytes. The call's arguments are not read.
// - IOPCCommon::GetErrorString(kProbeCountQuery) gives the number of probe objects alive in the
//   server, in decimal: a probe lives as long as someone holds a reference to it, so a
//   reference a proxy took and gave back shows as the count falling again.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>

#include "com/guid.h"
#include "com/objbase.h"
#include "com/utf.h"

namespace craftedreply {

constexpr CLSID CLSID_CraftedReplyServer = {
    0x5c1d8e02, 0x3b7a, 0x4f6e, {0x8a, 0x21, 0x0d, 0x6b, 0x93, 0x4e, 0x17, 0xc5}};

constexpr HRESULT kProbeCountQuery = HRESULT(0x7E57C0DE);

enum class Ref { kNone, kNull, kProbe };

struct Script {
  IID iid = GUID_NULL;
  uint32_t method = 0;
  HRESULT hr = S_OK;
  uint32_t prefix = 0;
  Ref ref = Ref::kProbe;
  IID refIid = GUID_NULL;
  uint32_t trailing = 0;
};

inline const char *RefName(Ref r) {
  return r == Ref::kNone ? "none" : r == Ref::kNull ? "null" : "probe";
}

// The client name that arms s.
inline std::u16string Command(const Script &s) {
  std::ostringstream o;
  o << "craft " << com::GuidToString(s.iid) << ' ' << s.method << ' ' << std::hex << uint32_t(s.hr)
    << std::dec << ' ' << s.prefix << ' ' << RefName(s.ref) << ' ' << com::GuidToString(s.refIid)
    << ' ' << s.trailing;
  return com::Utf8ToUtf16(o.str());
}

// Reads a command made by Command; false for any other text.
inline bool ParseCommand(const std::string &text, Script *s) {
  std::istringstream in(text);
  std::string word, iid, ref, refIid;
  uint32_t hr = 0;
  if (!(in >> word) || word != "craft") return false;
  if (!(in >> iid >> s->method >> std::hex >> hr >> std::dec >> s->prefix >> ref >> refIid >>
        s->trailing))
    return false;
  if (!com::GuidFromString(iid, &s->iid) || !com::GuidFromString(refIid, &s->refIid)) return false;
  s->hr = HRESULT(hr);
  if (ref == "none")
    s->ref = Ref::kNone;
  else if (ref == "null")
    s->ref = Ref::kNull;
  else if (ref == "probe")
    s->ref = Ref::kProbe;
  else
    return false;
  return true;
}

}  // namespace craftedreply
