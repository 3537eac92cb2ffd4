// OPC Common interfaces: IOPCCommon and the shutdown notification IOPCShutdown.
#pragma once
#include "com/object.h"
#include "com/oleauto.h"

// Declares two abstract COM interfaces on top of IUnknown, one for locale, error text and client
// name, one for a shutdown notice, and pairs each with its interface id.
constexpr IID IID_IOPCShutdown = {
    0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
constexpr IID IID_IOPCCommon = {
    0xF31DFDE2, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

struct IOPCShutdown : IUnknown {
  virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;
};

// Declaration order fixes the wire numbers in opc_methods.h, SetLocaleID 0 up to SetClientName 4,
// so methods must keep their places.
struct IOPCCommon : IUnknown {
  virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
  virtual HRESULT GetLocaleID(LCID *pdwLcid) = 0;
  // *pdwLcid: a task-allocated array of *pdwCount ids.
  virtual HRESULT QueryAvailableLocaleIDs(DWORD *pdwCount, LCID **pdwLcid) = 0;
  virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR *ppString) = 0;
  virtual HRESULT SetClientName(LPCWSTR szName) = 0;
};

QUOVIN_INTERFACE_ID(IOPCShutdown, IID_IOPCShutdown);
QUOVIN_INTERFACE_ID(IOPCCommon, IID_IOPCCommon);
