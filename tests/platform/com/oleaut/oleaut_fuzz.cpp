// Texts from outside (OPC writes, files) converted to every automation type, and GUID text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "com/guid.h"
#include "com/oleauto.h"

// Compares nothing: an input passes if the calls return without a crash or a sanitizer report. The
// length comes from size, so zero bytes inside the input stay part of the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  GUID g;
  com::GuidFromString(text, &g);
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = com::BstrFromUtf8(text);
  static const VARTYPE kTargets[] = {VT_I1,  VT_UI1,  VT_I2,   VT_UI2,  VT_I4,   VT_UI4,
                                     VT_INT, VT_UINT, VT_I8,   VT_UI8,  VT_R4,   VT_R8,
                                     VT_CY,  VT_DATE, VT_BOOL, VT_BSTR, VT_ERROR};
  for (VARTYPE vt : kTargets) {
    VARIANT out;
    VariantInit(&out);
    // A converted value goes back to text and is compared with its source, so formatting and
    // comparison meet odd values too.
    if (SUCCEEDED(VariantChangeType(&out, &src, 0, vt))) {
      VARIANT text2;
      VariantInit(&text2);
      VariantChangeType(&text2, &out, VARIANT_ALPHABOOL, VT_BSTR);
      VarCmp(&out, &src, LOCALE_ENGLISH_US, NORM_IGNORECASE);
      VariantClear(&text2);
    }
    // Needed after a failure as well as a success, since out is a fresh VARIANT on each pass.
    VariantClear(&out);
  }
  VariantClear(&src);
  return 0;
}
