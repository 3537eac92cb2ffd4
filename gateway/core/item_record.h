// The gateway's copy of one OPC item and the table of OPC client handles that name them.
//
// The server's callbacks replace an item's value, quality and time stamp on the window
// thread while slave threads read them: a record keeps the three under its own lock and
// hands out copies, so a reader never sees a half-replaced VARIANT or a freed string. The
// item's canonical data type (from the add result or the item's properties) is kept in its
// own field: a callback that delivers another type changes the value, not how the Modbus
// registers are laid out.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "com/oleauto.h"
#include "opc/opcda.h"

// An owned VARIANT (cleared at destruction).
class CVariant {
 public:
  CVariant() { VariantInit(&v_); }
  explicit CVariant(const VARIANT &v) {
    VariantInit(&v_);
    VariantCopy(&v_, &v);
  }
  CVariant(const CVariant &o) : CVariant(o.v_) {}
  CVariant &operator=(const CVariant &o) {
    if (this != &o) VariantCopy(&v_, &o.v_);
    return *this;
  }
  ~CVariant() { VariantClear(&v_); }
  // Exchanges the two values without copying (a VARIANT moves as its bits).
  void Swap(CVariant &o) { std::swap(v_, o.v_); }
  VARIANT &get() { return v_; }
  const VARIANT &get() const { return v_; }

 private:
  VARIANT v_;
};

class COpcItemRecord {
 public:
  struct Value {
    CVariant value;
    WORD quality = 0;
    FILETIME time{0, 0};
  };

  // A new record: quality 192 (good), time 0, the value empty of the canonical type.
  explicit COpcItemRecord(std::string itemId, VARTYPE canonical = VT_EMPTY);

  const std::string &ItemId() const { return itemId_; }
  VARTYPE CanonicalType() const;
  // Sets the canonical type; until the server has sent a value, the value becomes 0 of that
  // type (a value that came first, from a callback on another thread, is kept).
  void SetCanonicalType(VARTYPE vt);
  OPCHANDLE ServerHandle() const;
  void SetServerHandle(OPCHANDLE h);

  // Replaces value, quality and time as one unit.
  void Update(const VARIANT &v, WORD quality, const FILETIME &time);
  // Quality bad (0), value and time kept: the connection behind the record has gone.
  void MarkBad();
  Value Read() const;

 private:
  const std::string itemId_;
  mutable std::mutex mu_;
  VARTYPE canonical_ = VT_EMPTY;  // [mu_]
  OPCHANDLE serverHandle_ = 0;    // [mu_]
  Value value_;                   // [mu_]
  bool delivered_ = false;        // [mu_] Update has run
};

// OPC client handles: 32-bit numbers from 1 up, each naming one record while it is in the
// table (a record's address does not fit a handle). Thread-safe.
class CItemHandleTable {
 public:
  // Enters the record; returns its new handle.
  OPCHANDLE Add(std::shared_ptr<COpcItemRecord> r);
  // The record of a handle, or null when the handle names none.
  std::shared_ptr<COpcItemRecord> Find(OPCHANDLE h) const;
  void Remove(OPCHANDLE h);
  // Every record, in handle order.
  std::map<OPCHANDLE, std::shared_ptr<COpcItemRecord>> All() const;
  void Clear();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<OPCHANDLE, std::shared_ptr<COpcItemRecord>> records_;  // [mu_]
  OPCHANDLE next_ = 1;                                            // [mu_]
};
