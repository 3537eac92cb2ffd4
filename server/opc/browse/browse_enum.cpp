/*
 * Walks a shared, read-only name list with one cursor, pos_, which counts every name, matching or
 * not. Next and Skip move it past names the filter rejects, Reset returns it to 0, and Clone
 * starts a separate cursor on the same list. mu_ guards only the cursor, since the other fields
 * are fixed at construction.
 */
#include "opc/browse/browse_enum.h"

#include <new>

#include "opc/browse/wildcard.h"
#include "opc/common/task_text.h"

CEnumBrowseStrings::CEnumBrowseStrings(std::shared_ptr<const Names> names, std::string filter,
                                       VARTYPE typeFilter, DWORD rightsFilter, size_t position)
    : names_(std::move(names)),
      filter_(std::move(filter)),
      typeFilter_(typeFilter),
      rightsFilter_(rightsFilter),
      pos_(position) {}

bool CEnumBrowseStrings::Matches(const std::string &name) const {
  return filter_.empty() || MatchWildcard(name, filter_, FALSE);
}

HRESULT CEnumBrowseStrings::Next(ULONG celt, LPWSTR *rgelt, ULONG *fetched) {
  if (fetched) *fetched = 0;
  if (celt == 0) return S_OK;
  if (!rgelt) return E_POINTER;
  std::lock_guard<std::mutex> g(mu_);
  ULONG n = 0;
  // Advances a copy of the cursor, so an allocation failure leaves pos_ unmoved and the call can
  // be repeated. With names A1, B1, A2 and filter A*, Next(2) from 0 returns A1 and A2 and stores
  // 3.
  size_t pos = pos_;
  while (n < celt && pos < names_->size()) {
    const std::string &name = (*names_)[pos++];
    if (!Matches(name)) continue;
    rgelt[n] = TaskWideString(name);
    if (!rgelt[n]) {
      for (ULONG i = 0; i < n; ++i) {
        CoTaskMemFree(rgelt[i]);
        rgelt[i] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
    ++n;
  }
  pos_ = pos;
  if (fetched) *fetched = n;
  return n == celt ? S_OK : S_FALSE;
}

HRESULT CEnumBrowseStrings::Skip(ULONG celt) {
  std::lock_guard<std::mutex> g(mu_);
  ULONG n = 0;
  while (n < celt && pos_ < names_->size())
    if (Matches((*names_)[pos_++])) ++n;
  return n == celt ? S_OK : S_FALSE;
}

HRESULT CEnumBrowseStrings::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  pos_ = 0;
  return S_OK;
}

HRESULT CEnumBrowseStrings::Clone(IEnumString **ppenum) {
  if (!ppenum) return E_POINTER;
  *ppenum = nullptr;
  size_t pos;
  {
    std::lock_guard<std::mutex> g(mu_);
    pos = pos_;
  }
  auto *e = new (std::nothrow) CEnumBrowseStrings(names_, filter_, typeFilter_, rightsFilter_, pos);
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  *ppenum = e;
  return S_OK;
}
