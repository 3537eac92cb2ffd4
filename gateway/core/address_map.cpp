#include "address_map.h"

#include <cctype>
#include <cstdio>

#include "value_codec.h"

namespace {
constexpr uint32_t kPrefix[4] = {100000, 0, 300000, 400000};
}

std::shared_ptr<COpcItemRecord> MappingRecord::Item() const {
  std::lock_guard<std::mutex> lk(mu_);
  return item_;
}

void MappingRecord::SetItem(std::shared_ptr<COpcItemRecord> r) {
  std::shared_ptr<COpcItemRecord> old;
  std::lock_guard<std::mutex> lk(mu_);
  old.swap(item_);
  item_ = std::move(r);
}

std::string FormatModbusAddress(int area, uint32_t address) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06u", kPrefix[area & 3] + address);
  return buf;
}

bool ParseModbusAddress(const std::string &text, int *area, uint32_t *address) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t n = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 12;
       ++i, ++digits)
    n = n * 10 + static_cast<unsigned>(text[i] - '0');
  if (digits == 0) return false;
  static constexpr int kAreaOfDigit[5] = {kAreaCoils, kAreaDiscreteInputs, -1, kAreaInputRegisters,
                                          kAreaHoldingRegisters};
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
  const uint32_t n = boolean ? 1 : static_cast<uint32_t>(RegisterCountOf(vt));
  const uint32_t f = next_[a];
  if (f > kLastAddress || f + n - 1 > kLastAddress) return false;
  *area = a;
  *first = f;
  *last = f + n - 1;
  next_[a] = f + n;
  return true;
}

CAddressTable::~CAddressTable() { Destroy(); }

void CAddressTable::Create() {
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
  for (uint32_t a = m->first; a <= last && a >= m->first; ++a)
    if (t.Lookup(a)) return false;
  for (uint32_t a = m->first; a <= last && a >= m->first; ++a) t.Add(a, m);
  return true;
}

MappingRecord *CGatewayAddressSpace::AddMapping(std::unique_ptr<MappingRecord> m) {
  MappingRecord *raw = m.get();
  mappings_.push_back(std::move(m));
  return raw;
}
