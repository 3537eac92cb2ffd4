/*
 * Assigns OPC items to Modbus addresses and finds them again by address. A new item takes its
 * range from the area's next-free counter, becomes a mapping in the list, and is then entered in
 * that area's hash table under each address it occupies. The list owns the mappings while the
 * tables hold plain pointers to them, so a mapping has to stay alive for as long as a table may
 * name it. Slave threads read the tables under a shared lock; changes take the exclusive one.
 */
#include "address_map.h"

#include <cctype>
#include <cstdio>

#include "value_codec.h"

namespace {
// Indexed by ModbusArea, so the order must follow the enum: discrete inputs, coils, input
// registers, holding registers.
constexpr uint32_t kPrefix[4] = {100000, 0, 300000, 400000};
}

std::shared_ptr<COpcItemRecord> MappingRecord::Item() const {
  std::lock_guard<std::mutex> lk(mu_);
  return item_;
}

void MappingRecord::SetItem(std::shared_ptr<COpcItemRecord> r) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old record is freed with the mutex already released.
  std::shared_ptr<COpcItemRecord> old;
  std::lock_guard<std::mutex> lk(mu_);
  old.swap(item_);
  item_ = std::move(r);
}

std::string FormatModbusAddress(int area, uint32_t address) {
  char buf[16];
  // Holding register 1 gives 400001 and coil 1 gives 000001, its zeros coming from the width in
  // the format. At the top end, holding register 65536 gives 465536.
  std::snprintf(buf, sizeof buf, "%06u", kPrefix[area & 3] + address);
  return buf;
}

bool ParseModbusAddress(const std::string &text, int *area, uint32_t *address) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t n = 0;
  size_t digits = 0;
  // Reading at most twelve digits keeps n below 10^12, far from overflow.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 12;
       ++i, ++digits)
    n = n * 10 + static_cast<unsigned>(text[i] - '0');
  if (digits == 0) return false;
  static constexpr int kAreaOfDigit[5] = {kAreaCoils, kAreaDiscreteInputs, -1, kAreaInputRegisters,
                                          kAreaHoldingRegisters};
  // 400010 splits into lead 4 and offset 10, which is holding register 10; a plain 10 has lead 0
  // and is coil 10. Lead 2 names no area and is refused, and 465537 fails on its offset. The
  // outputs are written only after both tests pass.
  const uint64_t lead = n / 100000;
  if (lead > 4 || kAreaOfDigit[lead] < 0) return false;
  const uint64_t offset = n % 100000;
  if (offset < 1 || offset > kLastAddress) return false;
  *area = kAreaOfDigit[lead];
  *address = static_cast<uint32_t>(offset);
  return true;
}

bool CAddressAllocator::Place(DWORD access, VARTYPE vt, int *area, uint32_t *first,
                              uint32_t *last) {
  if (access != kAccessReadOnly && access != kAccessReadWrite) return false;
  const bool rw = access == kAccessReadWrite;
  const bool boolean = vt == VT_BOOL;
  const int a = boolean ? (rw ? kAreaCoils : kAreaDiscreteInputs)
                        : (rw ? kAreaHoldingRegisters : kAreaInputRegisters);
  // A type that takes no registers gives last = first - 1 and leaves the counter where it is, so
  // the next item gets the same first address.
  const uint32_t n = boolean ? 1 : static_cast<uint32_t>(RegisterCountOf(vt));
  const uint32_t f = next_[a];
  // With the counter at 65535 a four-register item would end at 65538 and is refused. The counter
  // stays, so a two-register item can still take 65535 and 65536.
  if (f > kLastAddress || f + n - 1 > kLastAddress) return false;
  *area = a;
  *first = f;
  *last = f + n - 1;
  next_[a] = f + n;
  return true;
}

CAddressTable::~CAddressTable() { Destroy(); }

void CAddressTable::Create() {
  // Allocated before the lock is taken, so readers do not wait for the allocation. If memory runs
  // out, table_ becomes null and the area behaves as if it had no table.
  HashTable *t = hash_create(4096, kHashIntegerKeys);
  std::unique_lock<std::shared_mutex> lk(mu_);
  hash_destroy(table_);
  table_ = t;
}

void CAddressTable::Destroy() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  hash_destroy(table_);
  table_ = nullptr;
}

bool CAddressTable::Exists() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return table_ != nullptr;
}

bool CAddressTable::Add(uint32_t address, MappingRecord *m) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  return hash_add(table_, address, m) == 1;
}

MappingRecord *CAddressTable::Lookup(uint32_t address) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return static_cast<MappingRecord *>(hash_lookup(table_, address));
}

CAddressTable::Entry CAddressTable::Find(uint32_t address) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  Entry e;
  // The range is copied while the shared lock is held because Move changes it under the exclusive
  // lock. Reading it later through a pointer from Lookup would not have that protection.
  e.m = static_cast<MappingRecord *>(hash_lookup(table_, address));
  if (e.m) {
    e.first = e.m->first;
    e.last = e.m->last;
  }
  return e;
}

namespace {
// The keys a mapping of an area holds for a range: one for a bit, first..last for registers.
template <class F>
void ForKeys(int area, uint32_t first, uint32_t last, F f) {
  if (area == kAreaCoils || area == kAreaDiscreteInputs) {
    f(first);
    return;
  }
  // An empty range (last = first - 1) makes no call, and the second test ends the loop if a wraps
  // past the 32-bit limit.
  for (uint32_t a = first; a <= last && a >= first; ++a) f(a);
}
}  // namespace

bool CAddressTable::Move(MappingRecord *m, uint32_t first, uint32_t last) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (!table_) return false;
  bool free = true;
  ForKeys(m->area, first, last, [&](uint32_t a) {
    void *v = hash_lookup(table_, a);
    // m's own keys do not count as taken, so registers 10..13 can move to 12..15 although 12 and
    // 13 are still entered.
    if (v && v != m) free = false;
  });
  if (!free) return false;
  // No single key can be removed: the table is made again without m's old keys.
  HashTable *t = hash_create(table_->slotCount > 5147 ? table_->slotCount : 4096, kHashIntegerKeys);
  if (!t) return false;
  const uint32_t oldFirst = m->first, oldLast = m->last;
  auto wasOwn = [&](uint32_t key) {
    if (m->area == kAreaCoils || m->area == kAreaDiscreteInputs) return key == oldFirst;
    return key >= oldFirst && key <= oldLast;
  };
  for (unsigned i = 0; i < table_->slotCount; ++i) {
    const HashSlot &s = table_->slots[i];
    if (s.mark != kHashUsed) continue;
    if (s.value == m && wasOwn(static_cast<uint32_t>(s.key))) continue;
    hash_add(t, s.key, s.value);
  }
  ForKeys(m->area, first, last, [&](uint32_t a) { hash_add(t, a, m); });
  hash_destroy(table_);
  table_ = t;
  m->first = first;
  m->last = last;
  return true;
}

void CGatewayAddressSpace::CreateTables() {
  for (auto &t : tables_) t.Create();
}

void CGatewayAddressSpace::DestroyTables() {
  for (auto &t : tables_) t.Destroy();
  counters_.Reset();
}

MappingRecord *CGatewayAddressSpace::MapNewItem(const std::shared_ptr<COpcItemRecord> &r,
                                                DWORD access) {
  auto m = std::make_unique<MappingRecord>();
  const VARTYPE vt = r->CanonicalType();
  if (!counters_.Place(access, vt, &m->area, &m->first, &m->last)) return nullptr;
  m->access = access;
  m->itemId = r->ItemId();
  m->typeName = TypeNameOf(vt);
  m->addressText = FormatModbusAddress(m->area, m->first);
  // The record is set and the mapping listed before Enter, because a slave thread can find the
  // mapping as soon as a table holds it.
  m->SetItem(r);
  MappingRecord *raw = m.get();
  mappings_.push_back(std::move(m));
  Enter(raw);
  return raw;
}

bool CGatewayAddressSpace::Enter(MappingRecord *m) {
  CAddressTable &t = Table(m->area);
  if (!t.Exists()) return false;
  const bool bit = m->area == kAreaCoils || m->area == kAreaDiscreteInputs;
  const uint32_t last = bit ? m->first : m->last;
  // The whole range is checked before the first Add, which is what makes entering all or nothing.
  // Lookup and Add each take the lock on their own, so this relies on a single thread making the
  // changes. A mapping without registers passes both loops untouched and gives true.
  for (uint32_t a = m->first; a <= last && a >= m->first; ++a)
    if (t.Lookup(a)) return false;
  for (uint32_t a = m->first; a <= last && a >= m->first; ++a) t.Add(a, m);
  return true;
}

MappingRecord *CGatewayAddressSpace::AddMapping(std::unique_ptr<MappingRecord> m) {
  MappingRecord *raw = m.get();
  mappings_.push_back(std::move(m));
  // The list holds pointers to the mappings, so this one stays valid when the vector grows.
  return raw;
}

bool CGatewayAddressSpace::MoveMapping(MappingRecord *m, uint32_t first, uint32_t last) {
  const bool bit = m->area == kAreaCoils || m->area == kAreaDiscreteInputs;
  if (bit) last = first;
  if (first < 1 || first > kLastAddress || (last >= first && last > kLastAddress)) return false;
  // Ranges of the area that another mapping holds (a mapping without registers holds none).
  for (const auto &o : mappings_) {
    if (o.get() == m || o->area != m->area) continue;
    const uint32_t of = o->first, ol = bit ? o->first : o->last;
    if (ol < of || last < first) continue;
    // 10..13 and 13..16 overlap, since 10 <= 16 and 13 <= 13. The list is searched as well as the
    // table because a mapping without a record keeps its range but has no entries that Move could
    // find.
    if (first <= ol && of <= last) return false;
  }
  CAddressTable &t = Table(m->area);
  if (t.Exists() && m->Item()) {
    if (!t.Move(m, first, last)) return false;
  } else {  // no tables, or a mapping without a record, which has no entries
    m->first = first;
    m->last = last;
  }
  m->addressText = FormatModbusAddress(m->area, first);
  return true;
}

void CGatewayAddressSpace::ClearMappings() { mappings_.clear(); }
