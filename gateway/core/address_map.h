// Where the gateway puts each OPC item in the Modbus address space: the mapping record, the
// rules that place a new item (area by access rights and type, registers by type, the next
// free address of the area), the six-digit address text, and the four address tables that
// turn a one-based address into the mapping that occupies it.
//
// Addresses are one-based, 1 to 65536 (protocol address 0 is address 1); no range passes
// 65536 and no address text wraps: an item that does not fit is not placed.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hash_table.h"
#include "item_record.h"

enum ModbusArea : int {
  kAreaDiscreteInputs = 0,    // read-only Boolean, text prefix 100000
  kAreaCoils = 1,             // read/write Boolean, prefix 0
  kAreaInputRegisters = 2,    // read-only, other types, prefix 300000
  kAreaHoldingRegisters = 3,  // read/write, other types, prefix 400000
};
constexpr uint32_t kLastAddress = 65536;
constexpr DWORD kAccessReadOnly = 1;   // OPC_READABLE
constexpr DWORD kAccessReadWrite = 3;  // OPC_READABLE | OPC_WRITEABLE

class MappingRecord {
 public:
  DWORD access = 0;
  std::string itemId;
  std::string typeName;
  std::string addressText;
  int area = 0;
  uint32_t first = 0;
  uint32_t last = 0;  // first - 1 for an item that takes no register

  // The item's current record (null between a Disconnect and the next successful add).
  std::shared_ptr<COpcItemRecord> Item() const;
  void SetItem(std::shared_ptr<COpcItemRecord> r);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<COpcItemRecord> item_;  // [mu_]
};

// The address text of an area's address: prefix + address, six digits at least.
std::string FormatModbusAddress(int area, uint32_t address);
// Reads an address text (leading blanks skipped, digits up to the first non-digit). False
// for a text that names no area or an address outside 1..65536.
bool ParseModbusAddress(const std::string &text, int *area, uint32_t *address);

// Four next-free counters, one per area, each from 1.
class CAddressAllocator {
 public:
  // Places an item: its area and range by access (1 read-only, 3 read/write) and canonical
  // type. False (nothing changes) for other access rights or when the range would pass 65536.
  bool Place(DWORD access, VARTYPE vt, int *area, uint32_t *first, uint32_t *last);
  void Reset() { next_.fill(1); }

 private:
  std::array<uint32_t, 4> next_{1, 1, 1, 1};
};

// One address table: one-based address to mapping. Lookups may run on slave threads while
// the window thread adds or destroys: the table holds its lock for each call. The mappings
// must outlive the table's entries (they live in the gateway's mapping list).
class CAddressTable {
 public:
  CAddressTable() = default;
  ~CAddressTable();
  CAddressTable(const CAddressTable &) = delete;
  CAddressTable &operator=(const CAddressTable &) = delete;

  // Makes the table (size 4096, integer keys); an existing one is destroyed first.
  void Create();
  void Destroy();
  bool Exists() const;
  // False when the address is taken or there is no table.
  bool Add(uint32_t address, MappingRecord *m);
  MappingRecord *Lookup(uint32_t address) const;

  // The mapping at an address with the range it holds, read under the table's lock, so a
  // reader never sees half of a Move. m null when the address is free or there is no table.
  struct Entry {
    MappingRecord *m = nullptr;
    uint32_t first = 0, last = 0;
  };
  Entry Find(uint32_t address) const;
  // Moves m from its range to first..last (last = first - 1: no register) as one change
  // under the table's lock: its old keys go, the new ones come, and m's first and last
  // become the new ones. False (nothing changes) when an address of the new range belongs
  // to another mapping or there is no table.
  bool Move(MappingRecord *m, uint32_t first, uint32_t last);

 private:
  mutable std::shared_mutex mu_;
  HashTable *table_ = nullptr;  // [mu_]
};

// The four tables of a gateway, the mapping list and the counters.
class CGatewayAddressSpace {
 public:
  CAddressTable &Table(int area) { return tables_[area & 3]; }
  const std::vector<std::unique_ptr<MappingRecord>> &Mappings() const { return mappings_; }

  // Connect: four new tables.
  void CreateTables();
  // Disconnect: the tables are destroyed, the counters return to 1; the mappings stay.
  void DestroyTables();

  // Places a newly added item (its record holds the canonical type) and enters it. Null
  // when the item cannot be placed (access neither 1 nor 3, or no room below 65537).
  MappingRecord *MapNewItem(const std::shared_ptr<COpcItemRecord> &r, DWORD access);
  // Enters a kept mapping's stored range again, with its new record. Only a range that is
  // free as a whole is entered: false (nothing entered) when any of its addresses is taken
  // or there are no tables.
  bool Enter(MappingRecord *m);
  // Appends a mapping made elsewhere (an imported item list) without entering it.
  MappingRecord *AddMapping(std::unique_ptr<MappingRecord> m);

  // Moves a kept mapping to first..last of its area (the address text follows). False
  // (nothing changes) when the range passes 65536 or overlaps another mapping of the area.
  // While the tables exist the entries of a mapping with a record move with it as one change
  // (CAddressTable::Move); a mapping without a record has none and gets none.
  bool MoveMapping(MappingRecord *m, uint32_t first, uint32_t last);
  // Drops every mapping. Only while no table exists (no slave thread can reach them).
  void ClearMappings();

 private:
  std::array<CAddressTable, 4> tables_;
  CAddressAllocator counters_;
  std::vector<std::unique_ptr<MappingRecord>> mappings_;  // window thread only
};
