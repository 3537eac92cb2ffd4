// Fuzz entry point for the OPC DA 1.0 data-with-time stream reader: the input is the stream.
#include <cstddef>
#include <cstdint>

#include "core/opc_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  volatile unsigned sink = 0;
  ReadDataTimeStream(data, size, [&](OPCHANDLE h, WORD q, const FILETIME &t, const VARIANT &v) {
    sink = sink + h + q + t.dwLowDateTime + v.vt;
    if (v.vt == VT_BSTR) sink = sink + static_cast<unsigned>(com::BstrView(v.bstrVal).size());
  });
  return 0;
}
