// Component categories, kept in the registry store under HKEY_CLASSES_ROOT:
//   Component Categories\{catid}        value "<lcid in hex>" = description
//   CLSID\{clsid}\Implemented Categories\{catid}
//   CLSID\{clsid}\Required Categories\{catid}
#pragma once
#include "com/base.h"
#include "com/guid.h"
#include "com/oleauto.h"

// This id and the two below differ only in Data1.
constexpr IID IID_ICatRegister = {0x0002E012, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_ICatInformation = {0x0002E013, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr CLSID CLSID_StdComponentCategoriesMgr = {
    0x0002E005, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The description is stored inline, so the struct owns no separate memory; with its NUL it holds
// at most 127 UTF-16 units of text.
struct CATEGORYINFO {
  CATID catid;
  LCID lcid;
  OLECHAR szDescription[128];
};

// In each method count is the number of elements in the array that follows. Implemented categories
// say what a class offers, required ones what it needs from its container.
struct ICatRegister : IUnknown {
  virtual HRESULT RegisterCategories(ULONG count, CATEGORYINFO *info) = 0;
  virtual HRESULT UnRegisterCategories(ULONG count, CATID *ids) = 0;
  virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID *ids) = 0;
  virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID *ids) = 0;
  virtual HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID *ids) = 0;
  virtual HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID *ids) = 0;
};
