// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, parsed in either case.
#pragma once
#include <string>
#include <string_view>

#include "com/base.h"

using OLECHAR = char16_t;
using LPOLESTR = OLECHAR *;
using LPCOLESTR = const OLECHAR *;

constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);

// Writes the 38-character braced text and its NUL into buf. Returns the number of characters
// written including the NUL (39), or 0 when cchMax is below 39.
int StringFromGUID2(REFGUID guid, LPOLESTR buf, int cchMax);
// Parses the braced form. CO_E_CLASSSTRING for any other text; *clsid is GUID_NULL then.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID *clsid);
// As CLSIDFromString, but E_INVALIDARG for bad text.
HRESULT IIDFromString(LPCOLESTR text, IID *iid);
// Allocates the braced text with the task allocator (the caller frees it with CoTaskMemFree).
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR *text);
inline HRESULT StringFromIID(REFIID iid, LPOLESTR *text) { return StringFromCLSID(iid, text); }

namespace com {
// Narrow forms of the same text.
std::string GuidToString(REFGUID guid);
// True when text is the braced form (exactly 38 characters); *guid is set only then.
bool GuidFromString(std::string_view text, GUID *guid);
}  // namespace com
