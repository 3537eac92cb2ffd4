// The OPC DA 1.0 data streams: the three registered clipboard formats and the byte images a
// DA 1.0 client receives through IAdviseSink::OnDataChange. The streams are written field by
// field, little-endian, in the 32-bit memory image those clients decode: a VARIANT is 16 bytes
// (pointers in it are written as 0), a string is its byte length, its characters and a 2-byte
// NUL, an array is its 24-byte one-dimensional descriptor (pointer fields 0) followed by the
// element data and, for a string array, each element's string.
#pragma once
#include <cstdint>
#include <vector>

#include "com/objidl.h"
#include "opc/opcda.h"

namespace da1 {

// The format numbers, registered by name on first use; the same in every process of the user.
struct Formats {
  UINT data, dataTime, writeComplete;
};
const Formats &RegisteredFormats();

// One item of a data stream. The value is borrowed.
struct StreamItem {
  OPCHANDLE client = 0;
  WORD quality = 0;
  FILETIME timestamp{0, 0};
  const VARIANT *value = nullptr;
};

// Appends the value's image (see above). A value that cannot be written (a multi-dimensional
// array, an array whose element type has no image) is written as an empty VARIANT; false then.
bool AppendValue(std::vector<uint8_t> &out, const VARIANT &value);

// The data stream (withTime false) or the data-with-time stream of items. An item whose value
// cannot be written goes out empty with quality bad.
std::vector<uint8_t> DataStream(bool withTime, OPCHANDLE group, DWORD transaction,
                                const std::vector<StreamItem> &items);

// The write-complete stream; hrStatus is S_FALSE when any error is a failure code.
std::vector<uint8_t> WriteCompleteStream(OPCHANDLE group, DWORD transaction,
                                         const std::vector<OPCHANDLE> &clients,
                                         const std::vector<HRESULT> &errors);

// A moveable global block holding bytes, in a medium {TYMED_HGLOBAL, block, no release object};
// false (and the medium untouched) when the block cannot be had.
bool ToMedium(const std::vector<uint8_t> &bytes, STGMEDIUM *medium);

}  // namespace da1
