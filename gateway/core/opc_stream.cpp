#include "opc_stream.h"

#include <cstring>

#include "win32/trace.h"

namespace {
constexpr size_t kStreamVariant = 16;  // vt, three reserved words, eight bytes of value
}

int ReadDataTimeStream(
    const BYTE *stream, size_t size,
    const std::function<void(OPCHANDLE, WORD, const FILETIME &, const VARIANT &)> &item) {
  if (!stream || size < sizeof(OPCGROUPHEADER)) return -1;
  OPCGROUPHEADER gh;
  std::memcpy(&gh, stream, sizeof gh);
  const size_t count = gh.dwItemCount;
  if (count > (size - sizeof gh) / sizeof(OPCITEMHEADER1)) return -1;
  int delivered = 0;
  for (size_t i = 0; i < count; ++i) {
    OPCITEMHEADER1 ih;
    std::memcpy(&ih, stream + sizeof gh + i * sizeof ih, sizeof ih);
    const size_t off = ih.dwValueOffset;
    if (off < sizeof gh || off > size || size - off < kStreamVariant) {
      QTRACE(kTraceOpc, "data stream: item %zu value outside the stream", i);
      continue;
    }
    VARIANT v;
    VariantInit(&v);
    std::memcpy(&v, stream + off, kStreamVariant);
    const VARTYPE vt = v.vt;
    if (vt == VT_BSTR) {
      uint32_t bytes = 0;
      if (size - off < kStreamVariant + 4) continue;
      std::memcpy(&bytes, stream + off + kStreamVariant, 4);
      const size_t at = off + kStreamVariant + 4;
      if (bytes % 2 != 0 || bytes > size - at) {
        QTRACE(kTraceOpc, "data stream: item %zu text outside the stream", i);
        continue;
      }
      std::u16string text(bytes / 2, u'\0');
      std::memcpy(text.data(), stream + at, bytes);
      v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    } else if (!(vt <= VT_DATE || vt == VT_ERROR || vt == VT_BOOL ||
                 (vt >= VT_I1 && vt <= VT_UINT))) {
      // Arrays, interfaces and references would carry pointers of the sender.
      QTRACE(kTraceOpc, "data stream: item %zu of type 0x%x passed over", i, vt);
      continue;
    }
    item(ih.hClient, ih.wQuality, ih.ftTimeStampItem, v);
    VariantClear(&v);
    ++delivered;
  }
  return delivered;
}
