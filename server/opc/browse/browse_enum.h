// CEnumBrowseStrings: the IEnumString that browsing hands out. It enumerates a snapshot of
// names (sub-groups, tags or full item IDs) taken from the configuration tree when the
// enumerator was made, so it never reaches a node that the configuration window removed since.
// Names that do not match the filter (MatchWildcard, not case-sensitive) are passed over.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/object.h"
#include "com/oleauto.h"
#include "opc/common/object_count.h"

class CEnumBrowseStrings : public com::Object<CEnumBrowseStrings, IEnumString> {
 public:
  using Names = std::vector<std::string>;  // UTF-8
  // names: the snapshot (shared with clones); filter: UTF-8, empty matches everything; the
  // data-type and access-rights filters are kept and not applied.
  CEnumBrowseStrings(std::shared_ptr<const Names> names, std::string filter, VARTYPE typeFilter,
                     DWORD rightsFilter, size_t position = 0);

  // Up to celt matching names from the position on, each a task-memory string; *fetched (when
  // given) the number returned. S_OK when it is celt, else S_FALSE. Never writes past
  // min(celt, names left). On allocation failure nothing is returned: E_OUTOFMEMORY.
  HRESULT Next(ULONG celt, LPWSTR *rgelt, ULONG *fetched) override;
  // Passes over celt matching names; S_FALSE when the end came first.
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  // A new enumerator on the same snapshot and filters, at the same position.
  HRESULT Clone(IEnumString **ppenum) override;

 private:
  bool Matches(const std::string &name) const;

  OpcObjectCount count_;
  const std::shared_ptr<const Names> names_;  // [RO]
  const std::string filter_;                  // [RO]
  const VARTYPE typeFilter_;                  // [RO] stored, not applied
  const DWORD rightsFilter_;                  // [RO] stored, not applied
  std::mutex mu_;                             // rank: a leaf, nothing is taken inside it
  size_t pos_;                                // [mu_]
};
