// A base for data callbacks (IOPCDataCallback) that take only some of the calls: every method
// answers S_OK and does nothing. A sink derives from it through com::Object and overrides
// what it takes:  class Sink : public com::Object<Sink, opc::DataChangeSink> { ... };
#pragma once
#include "opc/opcda.h"

namespace opc {

class DataChangeSink : public IOPCDataCallback {
 public:
  using Interface = IOPCDataCallback;
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE *, VARIANT *, WORD *,
                       FILETIME *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE *, VARIANT *, WORD *,
                         FILETIME *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};

}  // namespace opc
