// The OPC DA 1.0 data-with-time stream as a gateway receives it from its advise sink: a group
// header, one item header per item, and each item's 16-byte VARIANT (a text's 4-byte byte
// length and its characters right behind it). The reader checks every offset and length
// against the stream's size before it touches a byte, and copies each value out, so nothing
// of the stream is used after the sink returns.
#pragma once
#include <cstddef>
#include <functional>

#include "com/oleauto.h"
#include "opc/opcda.h"

// Calls item() for each well-formed item of the stream (value: a copy the callee may keep by
// copying again; cleared after the call). Items whose value lies outside the stream or whose
// type carries pointers other than a text (arrays, interfaces, references) are passed over.
// Returns the number of items delivered, or -1 when the headers do not fit the stream.
int ReadDataTimeStream(const BYTE *stream, size_t size,
                       const std::function<void(OPCHANDLE client, WORD quality,
                                                const FILETIME &time, const VARIANT &value)> &item);
