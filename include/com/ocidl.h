// Connection points: outgoing interfaces of an object and the sinks advised on them.
#pragma once
#include "com/base.h"

// Declares the abstract interfaces by which a client subscribes to an object's outgoing calls. The
// client queries the object for its container, finds the connection point for an outgoing
// interface's IID, and hands its sink to Advise. The cookie it gets back is what later ends that
// connection through Unadvise.
constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IEnumConnections = {
    0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Declared ahead because the enumerator and the connection point use these types in signatures
// before their definitions.
struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
  // Returned by Next with a reference that the caller must release.
  IUnknown *pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  // Returns S_FALSE when fewer than celt entries remained, so SUCCEEDED alone does not prove a
  // full batch.
  virtual HRESULT Next(ULONG celt, CONNECTDATA *rgelt, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections **ppenum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT Next(ULONG celt, IConnectionPoint **rgelt, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints **ppenum) = 0;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID *iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer **ppcpc) = 0;
  virtual HRESULT Advise(IUnknown *sink, DWORD *cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections **ppenum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints **ppenum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **ppcp) = 0;
};
