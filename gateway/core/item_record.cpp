/*
 * Holds item values that one thread replaces while others read them, and gives each record a
 * number that the OPC server can send back. A callback turns the handle into a shared reference
 * and then updates the record under the record's own lock, with the table's lock already released.
 * Readers receive copies, so they hold no lock while they use a value.
 */
#include "item_record.h"

COpcItemRecord::COpcItemRecord(std::string itemId, VARTYPE canonical) : itemId_(std::move(itemId)) {
  value_.quality = OPC_QUALITY_GOOD;
  SetCanonicalType(canonical);
}

VARTYPE COpcItemRecord::CanonicalType() const {
  std::lock_guard<std::mutex> lk(mu_);
  return canonical_;
}

void COpcItemRecord::SetCanonicalType(VARTYPE vt) {
  std::lock_guard<std::mutex> lk(mu_);
  canonical_ = vt;
  if (delivered_) return;  // a value the server sent is kept whatever came first
  VARIANT &v = value_.value.get();
  // Frees what the old value owns before its type is overwritten.
  VariantClear(&v);
  v.vt = vt;  // value bits 0
  v.llVal = 0;
}

OPCHANDLE COpcItemRecord::ServerHandle() const {
  std::lock_guard<std::mutex> lk(mu_);
  return serverHandle_;
}

void COpcItemRecord::SetServerHandle(OPCHANDLE h) {
  std::lock_guard<std::mutex> lk(mu_);
  serverHandle_ = h;
}

void COpcItemRecord::Update(const VARIANT &v, WORD quality, const FILETIME &time) {
  CVariant copy(v);  // made outside the lock, swapped in as one unit; the old value is
                     // freed after the lock is let go
  std::lock_guard<std::mutex> lk(mu_);
  value_.value.Swap(copy);
  delivered_ = true;
  value_.quality = quality;
  value_.time = time;
}

void COpcItemRecord::MarkBad() {
  std::lock_guard<std::mutex> lk(mu_);
  value_.quality = OPC_QUALITY_BAD;
}

COpcItemRecord::Value COpcItemRecord::Read() const {
  std::lock_guard<std::mutex> lk(mu_);
  // The copy, including a string it may hold, is finished before the lock is let go.
  return value_;
}

OPCHANDLE CItemHandleTable::Add(std::shared_ptr<COpcItemRecord> r) {
  std::lock_guard<std::mutex> lk(mu_);
  while (next_ == 0 || records_.count(next_)) ++next_;  // 0 is never a handle
  // Counting on, rather than taking the lowest free number, keeps a removed handle out of use
  // until the counter wraps.
  const OPCHANDLE h = next_++;
  records_[h] = std::move(r);
  return h;
}

std::shared_ptr<COpcItemRecord> CItemHandleTable::Find(OPCHANDLE h) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = records_.find(h);
  return it == records_.end() ? nullptr : it->second;
}

void CItemHandleTable::Remove(OPCHANDLE h) {
  std::lock_guard<std::mutex> lk(mu_);
  records_.erase(h);
}

std::map<OPCHANDLE, std::shared_ptr<COpcItemRecord>> CItemHandleTable::All() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

void CItemHandleTable::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  // next_ goes on from where it was, so a late callback with an old handle finds nothing instead
  // of a newer item.
  records_.clear();
}

size_t CItemHandleTable::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_.size();
}
