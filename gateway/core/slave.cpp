#include "slave.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "modbus/codec.h"
#include "quaymb/quaymb.h"
#include "value_codec.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

bool Stopped(int &word) { return std::atomic_ref<int>(word).load() != 0; }

// The word of address a of a mapping's item (0 when it has no value of its type).
uint16_t WordOf(const CAddressTable::Entry &e, uint32_t a) {
  auto item = e.m->Item();
  if (!item) return 0;
  uint64_t bits = 0;
  if (!ValueBits(item->Read().value.get(), item->CanonicalType(), &bits)) return 0;
  return RegisterOfBits(bits, static_cast<int>(a - e.first));
}

}  // namespace

void CSlaveEngine::ReadBits(int area, uint32_t address, int quantity,
                            unsigned char *bits256) const {
  std::memset(bits256, 0, 256);
  CAddressTable &t = space_.Table(area);
  for (int i = 0; i < quantity; ++i) {
    const MappingRecord *m = t.Lookup(address + i);
    if (!m) continue;
    auto item = m->Item();
    if (item && ValueIsOn(item->Read().value.get())) bits256[i / 8] |= 1 << (i % 8);
  }
}

void CSlaveEngine::ReadRegisters(int area, uint32_t address, int quantity,
                                 unsigned short *regs256) const {
  std::memset(regs256, 0, 256 * sizeof *regs256);
  CAddressTable &t = space_.Table(area);
  for (int i = 0; i < quantity; ++i) {
    const CAddressTable::Entry e = t.Find(address + i);
    if (e.m) regs256[i] = WordOf(e, address + i);
  }
}

void CSlaveEngine::WriteCoils(uint32_t address, int quantity, const unsigned char *bits256) const {
  std::vector<CWriteRequest> out;
  CAddressTable &t = space_.Table(kAreaCoils);
  for (int i = 0; i < quantity; ++i) {
    const MappingRecord *m = t.Lookup(address + i);
    if (!m) continue;
    CWriteRequest w;
    w.item = m->Item();
    if (!w.item) continue;
    w.address = address + i;
    w.value.get().vt = VT_BOOL;
    w.value.get().boolVal = (bits256[i / 8] >> (i % 8)) & 1 ? VARIANT_TRUE : VARIANT_FALSE;
    out.push_back(std::move(w));
  }
  for (auto &w : out) sink_(std::move(w));
}

void CSlaveEngine::WriteRegisters(uint32_t address, int quantity,
                                  const unsigned short *regs256) const {
  std::vector<CWriteRequest> out;
  CAddressTable &t = space_.Table(kAreaHoldingRegisters);
  for (int i = 0; i < quantity;) {
    const uint32_t a = address + i;
    const CAddressTable::Entry e = t.Find(a);
    if (!e.m) {
      ++i;
      continue;
    }
    auto item = e.m->Item();
    // The registers of this query that fall on this item.
    int n = 0;
    while (i + n < quantity && a + n <= e.last) ++n;
    if (!item) {
      i += n;
      continue;
    }
    const VARTYPE vt = item->CanonicalType();
    uint64_t bits = 0;
    if (!ValueBits(item->Read().value.get(), vt, &bits)) bits = 0;  // no value yet: 0
    for (int k = 0; k < n; ++k)
      bits = WithRegister(bits, static_cast<int>(a + k - e.first), regs256[i + k]);
    CWriteRequest w;
    w.item = item;
    w.address = e.first;
    if (ValueFromBits(vt, bits, &w.value.get())) out.push_back(std::move(w));
    i += n;
  }
  for (auto &w : out) sink_(std::move(w));
}

void ServeQuery(const CSlaveEngine &engine, const SlaveCalls &calls, int function, int start,
                int quantity) {
  const uint32_t address = static_cast<uint32_t>(start) + 1;
  unsigned char bits[256];
  unsigned short regs[256];
  switch (function) {
    case modbus::kReadCoils:
      engine.ReadBits(kAreaCoils, address, quantity, bits);
      calls.setCoils(bits);
      break;
    case modbus::kReadDiscreteInputs:
      engine.ReadBits(kAreaDiscreteInputs, address, quantity, bits);
      calls.setCoils(bits);
      break;
    case modbus::kReadHoldingRegisters:
      engine.ReadRegisters(kAreaHoldingRegisters, address, quantity, regs);
      calls.setRegisters(regs);
      break;
    case modbus::kReadInputRegisters:
      engine.ReadRegisters(kAreaInputRegisters, address, quantity, regs);
      calls.setRegisters(regs);
      break;
    case modbus::kWriteSingleCoil:
    case modbus::kWriteMultipleCoils:
      std::memset(bits, 0, sizeof bits);
      if (calls.getCoils(bits) == QUAYMB_OK) engine.WriteCoils(address, quantity, bits);
      break;
    case modbus::kWriteSingleRegister:
    case modbus::kWriteMultipleRegisters:
      std::memset(regs, 0, sizeof regs);
      if (calls.getRegisters(regs) == QUAYMB_OK) engine.WriteRegisters(address, quantity, regs);
      break;
    default:
      break;  // the library answers other functions itself
  }
}

bool CSerialSlaveThread::Start(const PortRecord &port, int slaveId, std::string *why) {
  if (thread_.joinable()) return false;
  if (slaveId < 1 || slaveId > 247) {
    if (why) *why = "Slave ID must be 1 to 247";
    return false;
  }
  port_ = port;
  slaveId_ = slaveId;
  ascii_ = port.mode == 1;
  const int rc =
      ascii_ ? SLASCInit(port.com, port.baud, port.parity, port.dataBits, port.stopBits, 5000)
             : SLRTUInit(port.com, port.baud, port.parity, port.dataBits, port.stopBits, 5000);
  if (rc != QUAYMB_OK) {
    if (why)
      *why = "COM" + std::to_string(port.com) + " does not open (" + std::to_string(rc) + ")";
    return false;
  }
  (ascii_ ? SLASC_Set_Slave : SLRTU_Set_Slave)(port.com, slaveId);
  std::atomic_ref<int>(stop_).store(0);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void CSerialSlaveThread::Run() {
  const int com = port_.com;
  SlaveCalls calls;
  if (ascii_) {
    calls = {[com](const unsigned char *b) { return SLASC_Set_Coils(com, b); },
             [com](const unsigned short *r) { return SLASC_Set_Registers(com, r); },
             [com](unsigned char *b) { return SLASC_Get_Coils(com, b); },
             [com](unsigned short *r) { return SLASC_Get_Registers(com, r); }};
  } else {
    calls = {[com](const unsigned char *b) { return SLRTU_Set_Coils(com, b); },
             [com](const unsigned short *r) { return SLRTU_Set_Registers(com, r); },
             [com](unsigned char *b) { return SLRTU_Get_Coils(com, b); },
             [com](unsigned short *r) { return SLRTU_Get_Registers(com, r); }};
  }
  while (!Stopped(stop_)) {
    int slave = 0, start = 0, quantity = 0, function = 0;
    const int rc = ascii_ ? SLASC_Wait_Query(com, &slave, &start, &quantity, &function, &stop_)
                          : SLRTU_Wait_Query(com, &slave, &start, &quantity, &function, &stop_);
    if (rc == QUAYMB_OK) {
      if (slave == slaveId_) {
        ServeQuery(engine_, calls, function, start, quantity);
        ++served_;
      }
      continue;
    }
    if (rc == QUAYMB_TIMEOUT || rc == QUAYMB_STOPPED) continue;
    // The line failed or the port was closed: pause before trying again.
    QTRACE(kTraceModbus, "gateway COM%d: wait failed (%d)", com, rc);
    if (rc == QUAYMB_NOT_OPEN) break;
    std::unique_lock<std::mutex> lk(pauseMu_);
    ++failedWaits_;
    ClockWaitFor(lk, pauseCv_, 100, [&] { return Stopped(stop_); });
  }
  (ascii_ ? SLASCClose : SLRTUClose)(com);
}

void CSerialSlaveThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(pauseMu_);
    std::atomic_ref<int>(stop_).store(1);
  }
  pauseCv_.notify_all();
  thread_.join();
  (ascii_ ? SLASCClose : SLRTUClose)(port_.com);
}

bool CTcpSlaveThread::Start(int tcpPort) { return Start("", tcpPort, nullptr); }

bool CTcpSlaveThread::Start(const std::string &address, int tcpPort, std::string *why) {
  const std::string where =
      (address.empty() ? std::string("*") : address) + ":" + std::to_string(tcpPort);
  if (thread_.joinable()) {
    if (why) *why = where + ": the slave runs already";
    return false;
  }
  errno = 0;
  const int rc = SLTCPInitAt(address.c_str(), tcpPort);
  if (rc != QUAYMB_OK) {
    const int err = errno;
    if (why) {
      if (rc == QUAYMB_BAD_ARG)
        *why = where + ": " +
               (tcpPort < 1 || tcpPort > 65535 ? "not a TCP port" : "not an IPv4 address");
      else if (rc == QUAYMB_IN_USE)
        *why = where + ": the Modbus TCP slave is open already";
      else
        *why = where + ": " + (err ? std::strerror(err) : "cannot listen");
    }
    return false;
  }
  std::atomic_ref<int>(stop_).store(0);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void CTcpSlaveThread::Run() {
  const SlaveCalls calls = {SLTCP_Set_Coils, SLTCP_Set_Registers, SLTCP_Get_Coils,
                            SLTCP_Get_Registers};
  while (!Stopped(stop_)) {
    int unit = 0, start = 0, quantity = 0, function = 0;
    const int rc = SLTCP_Wait_Query(&unit, &start, &quantity, &function, &stop_);
    if (rc == QUAYMB_NOT_OPEN) break;
    if (rc != QUAYMB_OK) continue;
    while (SLTCP_Has_Query(&unit, &start, &quantity, &function) == QUAYMB_HAS_QUERY) {
      ServeQuery(engine_, calls, function, start, quantity);
      ++served_;
    }
  }
  SLTCPClose();
}

void CTcpSlaveThread::Stop() {
  if (!thread_.joinable()) return;
  std::atomic_ref<int>(stop_).store(1);
  thread_.join();
  SLTCPClose();
}
