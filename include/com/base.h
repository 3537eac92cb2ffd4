// The core of the COM layer: GUIDs, HRESULTs and IUnknown. Everything COM-related builds on it.
#pragma once
#include <cstdint>
#include <cstring>

#include "win32/types.h"

// Compared as raw bytes, which works because the fields fill all 16 bytes without padding; a new
// or resized field would break that.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  friend bool operator==(const GUID &a, const GUID &b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
  }
  friend bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }
  // An order for sorted containers, not a numeric one: on a little-endian machine a Data1 of 0x100
  // sorts before a Data1 of 1.
  friend bool operator<(const GUID &a, const GUID &b) {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
  }
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFGUID = const GUID &;
using REFIID = const IID &;
using REFCLSID = const CLSID &;
static_assert(sizeof(GUID) == 16);

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

using HRESULT = int32_t;
// Only the sign bit decides, so S_FALSE (1) counts as success too; a test against S_OK alone would
// take it for a failure.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The codes are written unsigned because the top bit is set; the conversion makes them negative,
// 0x80004005 becoming -2147467259, which is what FAILED looks for.
constexpr HRESULT MakeHResult(uint32_t v) { return HRESULT(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
// Codes of the form 0x8007xxxx carry a Win32 error number in the low 16 bits, here 5.
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005u);
constexpr HRESULT CO_E_SERVER_STOPPING = MakeHResult(0x80080008u);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);
constexpr HRESULT RPC_E_SERVERFAULT = MakeHResult(0x80010105u);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106u);
constexpr HRESULT RPC_E_INVALID_DATA = MakeHResult(0x8001000Fu);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHResult(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000Du);

// Every COM interface derives from IUnknown. Objects delete themselves in their last Release.
struct IUnknown {
  // On success the caller owns one reference through *ppv and must Release it.
  virtual HRESULT QueryInterface(REFIID riid, void **ppv) = 0;
  virtual ULONG AddRef() = 0;
  // The object may be gone when this returns, so the pointer must not be used afterwards unless
  // another reference is held.
  virtual ULONG Release() = 0;

 protected:
  // Protected and not virtual, so outside code cannot delete through an interface pointer and has
  // to call Release.
  ~IUnknown() = default;
};

constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
