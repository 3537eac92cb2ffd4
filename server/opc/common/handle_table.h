// A table of 32-bit handles for objects handed to clients. Handles count up from 1 and are
// never given out twice in the table's life, so a removed handle stays invalid. Not locked:
// the owner guards it with its own lock.
#pragma once
#include <map>
#include <utility>

#include "win32/types.h"

template <class T>
class HandleTable {
 public:
  // The handle of the new entry, or 0 when the table has handed out every handle.
  DWORD Insert(T value) {
    if (next_ == 0) return 0;
    DWORD h = next_++;
    entries_.emplace(h, std::move(value));
    return h;
  }
  // The entry of handle h, or null.
  T *Find(DWORD h) {
    auto it = entries_.find(h);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Moves the entry of h out into *out; false when h is not in the table.
  bool Take(DWORD h, T *out) {
    auto it = entries_.find(h);
    if (it == entries_.end()) return false;
    *out = std::move(it->second);
    entries_.erase(it);
    return true;
  }
  size_t Count() const { return entries_.size(); }
  // Entries in handle order (the order they were inserted).
  std::map<DWORD, T> &Entries() { return entries_; }
  const std::map<DWORD, T> &Entries() const { return entries_; }

 private:
  std::map<DWORD, T> entries_;
  DWORD next_ = 1;  // 0 once every handle was used
};
