// The error texts of IOPCServer::GetErrorString: the server's string table (one language,
// 0x0409) for the OPC codes, the vendor hook for every other code.
#include "opc/common/task_text.h"
#include "opc/server/server_base.h"

namespace {
struct ErrorText {
  HRESULT code;
  const char *text;
};
// Searched from the top by exact code. Success codes such as OPC_S_CLAMP are listed as well, so a
// lookup must not depend on FAILED().
constexpr ErrorText kErrorTexts[] = {
    {OPC_E_INVALIDHANDLE, "Invalid Server Handle."},
    {OPC_E_BADTYPE, "Server cannot convert data to the requested type."},
    {OPC_E_PUBLIC, "Illegal operation on a Public Group."},
    {OPC_E_BADRIGHTS, "Access Rights do not allow this operation."},
    {OPC_E_UNKNOWNITEMID, "This ItemID is not known."},
    {OPC_E_INVALIDITEMID, "This ItemID is not valid."},
    {OPC_E_INVALIDFILTER, "The filter string is not valid."},
    {OPC_E_UNKNOWNPATH, "The Item's access path is not known."},
    {OPC_E_RANGE, "The value is out of range."},
    {OPC_E_DUPLICATENAME, "Duplicate group name is not allowed."},
    {OPC_S_UNSUPPORTEDRATE, "The requested data rate is not supported."},
    {OPC_S_CLAMP, "The value was written but its output was clamped."},
    {OPC_S_INUSE, "Illegal operation while the object is in use."},
    {OPC_E_INVALIDCONFIGFILE, "The configuration file is an invalid format."},
    {OPC_E_NOTFOUND, "The object could not be found."},
};
}  // namespace

// A code from the table gets its text whatever dwLocale is; the locale reaches only the vendor
// hook. A code that neither knows still succeeds, with "Unknown error.", so S_OK does not mean
// that the code was recognised.
HRESULT COPCServerBase::GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR *ppString) {
  if (!ppString) return E_POINTER;
  *ppString = nullptr;
  std::string text = "Unknown error.";
  bool found = false;
  for (const ErrorText &e : kErrorTexts)
    if (e.code == dwError) {
      text = e.text;
      found = true;
      break;
    }
  if (!found) {
    std::string vendor;
    // The default text is replaced only when the hook succeeds, so a failing hook cannot change
    // the answer.
    if (SUCCEEDED(GetVendorErrorString(dwError, dwLocale, &vendor))) text = std::move(vendor);
  }
  *ppString = TaskWideString(text);
  // A null string here means the task allocator had no memory; otherwise the caller owns the
  // string.
  return *ppString ? S_OK : E_OUTOFMEMORY;
}
