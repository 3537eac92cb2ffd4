// The OLE object interfaces: class factories, enumerators, data objects and advise sinks,
// global memory handles, clipboard formats and the global interface table.
#pragma once
#include <cstddef>

#include "com/base.h"
#include "com/guid.h"

using LPWSTR = WCHAR *;
using LPCWSTR = const WCHAR *;
using CLIPFORMAT = WORD;
using HGLOBAL = void *;

constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IEnumUnknown = {0x00000100, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IEnumString = {0x00000101, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IEnumFORMATETC = {0x00000103, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IEnumSTATDATA = {0x00000105, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IAdviseSink = {0x0000010F, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IGlobalInterfaceTable = {
    0x00000146, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr CLSID CLSID_StdGlobalInterfaceTable = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

struct IEnumUnknown : IUnknown {
  virtual HRESULT Next(ULONG celt, IUnknown **rgelt, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumUnknown **ppenum) = 0;
};

// Next hands out strings from the task allocator; the caller frees each with CoTaskMemFree.
struct IEnumString : IUnknown {
  virtual HRESULT Next(ULONG celt, LPWSTR *rgelt, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumString **ppenum) = 0;
};

// ---- Global memory handles: a block with its size and a lock count.
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
// Null when out of memory. The block always starts zeroed.
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
// The block's memory (null for a handle that is not live); raises the lock count.
void *GlobalLock(HGLOBAL h);
// Lowers the lock count; TRUE while the block stays locked.
BOOL GlobalUnlock(HGLOBAL h);
// 0 for a handle that is not live.
size_t GlobalSize(HGLOBAL h);
// Null on success, the handle itself when it is not live.
HGLOBAL GlobalFree(HGLOBAL h);

namespace com {
// The number of live global memory blocks of this process (for tests).
long GlobalLiveBlocks();
}  // namespace com

// ---- Data transfer
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD TYMED_NULL = 0;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr DWORD ADVF_NODATA = 1;
constexpr DWORD ADVF_PRIMEFIRST = 2;
constexpr DWORD ADVF_ONLYONCE = 4;
constexpr DWORD DATADIR_GET = 1;
constexpr DWORD DATADIR_SET = 2;
constexpr HRESULT DV_E_FORMATETC = MakeHResult(0x80040064u);
constexpr HRESULT DV_E_TYMED = MakeHResult(0x80040069u);
constexpr HRESULT DV_E_LINDEX = MakeHResult(0x80040068u);
constexpr HRESULT DV_E_DVASPECT = MakeHResult(0x8004006Bu);
constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = MakeHResult(0x80040003u);
constexpr HRESULT OLE_E_NOCONNECTION = MakeHResult(0x80040004u);
constexpr HRESULT DATA_E_FORMATETC = DV_E_FORMATETC;

// A target device description; carried across processes as its bytes (tdSize long).
struct DVTARGETDEVICE {
  DWORD tdSize;
  WORD tdDriverNameOffset;
  WORD tdDeviceNameOffset;
  WORD tdPortNameOffset;
  WORD tdExtDevmodeOffset;
  BYTE tdData[1];
};

struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE *ptd;  // task-allocated when it comes from another process
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};

// Only TYMED_HGLOBAL and TYMED_NULL cross processes.
struct STGMEDIUM {
  DWORD tymed;
  union {
    HGLOBAL hGlobal;
    void *pstm;
  };
  IUnknown *pUnkForRelease;
};

// Frees the medium's content: pUnkForRelease is released when set, else the global block is
// freed. The medium becomes TYMED_NULL.
void ReleaseStgMedium(STGMEDIUM *medium);

struct IAdviseSink;
struct IEnumFORMATETC;
struct IEnumSTATDATA;

struct STATDATA {
  FORMATETC formatetc;
  DWORD advf;
  IAdviseSink *pAdvSink;
  DWORD dwConnection;
};

struct IEnumFORMATETC : IUnknown {
  virtual HRESULT Next(ULONG celt, FORMATETC *rgelt, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFORMATETC **ppenum) = 0;
};

struct IEnumSTATDATA : IUnknown {
  virtual HRESULT Next(ULONG celt, STATDATA *rgelt, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATDATA **ppenum) = 0;
};

struct IDataObject : IUnknown {
  virtual HRESULT GetData(FORMATETC *format, STGMEDIUM *medium) = 0;
  virtual HRESULT GetDataHere(FORMATETC *format, STGMEDIUM *medium) = 0;
  virtual HRESULT QueryGetData(FORMATETC *format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC *in, FORMATETC *out) = 0;
  virtual HRESULT SetData(FORMATETC *format, STGMEDIUM *medium, BOOL release) = 0;
  virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC **ppenum) = 0;
  virtual HRESULT DAdvise(FORMATETC *format, DWORD advf, IAdviseSink *sink, DWORD *connection) = 0;
  virtual HRESULT DUnadvise(DWORD connection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA **ppenum) = 0;
};

// Notifications: all one-way across processes (the caller does not wait for the sink).
struct IAdviseSink : IUnknown {
  virtual void OnDataChange(FORMATETC *format, STGMEDIUM *medium) = 0;
  virtual void OnViewChange(DWORD aspect, LONG index) = 0;
  virtual void OnRename(IUnknown *moniker) = 0;
  virtual void OnSave() = 0;
  virtual void OnClose() = 0;
};

// ---- Clipboard formats registered by name: numbered from 0xC000, the same number in every
// process of the user. Names compare without regard to case.
UINT RegisterClipboardFormatA(const char *name);
// Copies the registered name (truncated to cchMax - 1) and returns its length; 0 for a format
// that is not registered (the standard formats below 0xC000 have no name here).
int GetClipboardFormatNameA(UINT format, char *name, int cchMax);

// ---- Global interface table: hands an interface from one thread to another.
struct IGlobalInterfaceTable : IUnknown {
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown *unk, REFIID riid, DWORD *cookie) = 0;
  virtual HRESULT RevokeInterfaceFromGlobal(DWORD cookie) = 0;
  virtual HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void **ppv) = 0;
};
