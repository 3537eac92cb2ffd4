// The data callback of the test client processes: keeps the first value of good quality
// (0xC0) that a data change brings, as a double.
#pragma once
#include <atomic>

#include "com/objbase.h"
#include "com/object.h"
#include "opc/data_callback.h"
#include "opc/opcda.h"

class FirstGoodValueSink : public com::Object<FirstGoodValueSink, opc::DataChangeSink> {
 public:
  std::atomic<bool> good{false};
  std::atomic<double> value{0};

  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *, VARIANT *v,
                       WORD *q, FILETIME *, HRESULT *) override {
    for (DWORD i = 0; i < count && !good.load(); ++i) {
      VARIANT d;
      VariantInit(&d);
      if (q[i] == 0xC0 && SUCCEEDED(VariantChangeType(&d, &v[i], 0, VT_R8))) {
        value = d.dblVal;
        good = true;
      }
    }
    return S_OK;
  }
};
