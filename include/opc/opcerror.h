// OPC Data Access error and success codes.
#pragma once
#include "com/base.h"

// Names the OPC status codes as HRESULTs made from 32-bit values. The top bit separates them:
// codes starting 0xC004 are failures, those starting 0x0004 successes.
constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHResult(0xC0040001u);
constexpr HRESULT OPC_E_BADTYPE = MakeHResult(0xC0040004u);
constexpr HRESULT OPC_E_PUBLIC = MakeHResult(0xC0040005u);
constexpr HRESULT OPC_E_BADRIGHTS = MakeHResult(0xC0040006u);
constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHResult(0xC0040007u);
constexpr HRESULT OPC_E_INVALIDITEMID = MakeHResult(0xC0040008u);
constexpr HRESULT OPC_E_INVALIDFILTER = MakeHResult(0xC0040009u);
constexpr HRESULT OPC_E_UNKNOWNPATH = MakeHResult(0xC004000Au);
constexpr HRESULT OPC_E_RANGE = MakeHResult(0xC004000Bu);
constexpr HRESULT OPC_E_DUPLICATENAME = MakeHResult(0xC004000Cu);
// This code and the next two pass SUCCEEDED but differ from S_OK, so comparing with S_OK would
// treat a completed call as failed.
constexpr HRESULT OPC_S_UNSUPPORTEDRATE = MakeHResult(0x0004000Du);
constexpr HRESULT OPC_S_CLAMP = MakeHResult(0x0004000Eu);
constexpr HRESULT OPC_S_INUSE = MakeHResult(0x0004000Fu);
constexpr HRESULT OPC_E_INVALIDCONFIGFILE = MakeHResult(0xC0040010u);
constexpr HRESULT OPC_E_NOTFOUND = MakeHResult(0xC0040011u);
constexpr HRESULT OPC_E_INVALID_PID = MakeHResult(0xC0040203u);
