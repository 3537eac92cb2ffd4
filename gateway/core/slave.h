// The gateways' Modbus slave threads: what a master's query reads from the item records
// through the address tables, and what its writes become. The framing, the checks and the
// line belong to libQuaymb; every query that reaches these threads has been validated there.
//
// Reads: a coil or discrete input is on when its item's value is a true Boolean; a register
// is its word of the item's value laid out by the canonical type (value_codec.h); unmapped
// addresses read 0. Writes: each item that a write touches becomes one CWriteRequest with a
// whole new value of the item's canonical type: the registers written replace their words
// of the item's current value and the others keep theirs, so a single-register write to a
// 32-bit or 64-bit item changes only its own word, a multiple-register write pairs registers
// by the item's own first address, and Float and Double items receive the IEEE bits written.
// The requests go to a sink that hands them to the OPC thread; the sink is called with no
// lock held.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "address_map.h"
#include "item_record.h"

struct CWriteRequest {
  std::shared_ptr<COpcItemRecord> item;
  uint32_t address = 0;  // the one-based address of the item's first word or its coil
  CVariant value;        // of the item's canonical type
};
using WriteSink = std::function<void(CWriteRequest)>;

// The query handling shared by the serial and TCP threads.
class CSlaveEngine {
 public:
  CSlaveEngine(CGatewayAddressSpace &space, WriteSink sink)
      : space_(space), sink_(std::move(sink)) {}

  // address is one-based; quantity within the library's limits.
  void ReadBits(int area, uint32_t address, int quantity, unsigned char *bits256) const;
  void ReadRegisters(int area, uint32_t address, int quantity, unsigned short *regs256) const;
  void WriteCoils(uint32_t address, int quantity, const unsigned char *bits256) const;
  void WriteRegisters(uint32_t address, int quantity, const unsigned short *regs256) const;

 private:
  CGatewayAddressSpace &space_;
  WriteSink sink_;
};

// One serial port's slave.
struct PortRecord {
  int com = 1;
  int mode = 0;  // 0 RTU, 1 ASCII (any other value counts as RTU)
  int baud = 19200;
  int parity = 0;    // 0 none, 1 odd, 2 even
  int dataBits = 8;  // 8 for RTU, 7 or 8 for ASCII
  int stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

class CSerialSlaveThread {
 public:
  explicit CSerialSlaveThread(CSlaveEngine &engine) : engine_(engine) {}
  ~CSerialSlaveThread() { Stop(); }

  // Opens the port and starts serving queries for slaveId. False (nothing started) for a
  // Slave ID outside 1..247 or a port that does not open; *why says which.
  bool Start(const PortRecord &port, int slaveId, std::string *why = nullptr);
  // Ends the wait in progress, joins the thread and closes the port. Idempotent.
  void Stop();
  bool Running() const { return thread_.joinable(); }
  // Queries served so far; waits that failed (the line or the port), each followed by a
  // pause of 100 ms that Stop ends.
  int Served() const { return served_.load(); }
  int FailedWaits() const { return failedWaits_.load(); }

 private:
  void Run();
  CSlaveEngine &engine_;
  PortRecord port_;
  int slaveId_ = 1;
  bool ascii_ = false;
  int stop_ = 0;  // the stop request handed to every wait (atomic_ref)
  std::atomic<int> served_{0};
  std::atomic<int> failedWaits_{0};
  std::mutex pauseMu_;
  std::condition_variable pauseCv_;  // Stop ends the pause after a failed wait
  std::thread thread_;
};

class CTcpSlaveThread {
 public:
  explicit CTcpSlaveThread(CSlaveEngine &engine) : engine_(engine) {}
  ~CTcpSlaveThread() { Stop(); }
  // Listens on the TCP port and serves every unit id. False when the port does not open.
  bool Start(int tcpPort);
  // Listens on one local IPv4 address ("" for every interface) and port. False when it does
  // not open; *why then names the address, the port and the reason ("Address already in
  // use", "not an IPv4 address", ...).
  bool Start(const std::string &address, int tcpPort, std::string *why);
  void Stop();
  bool Running() const { return thread_.joinable(); }
  int Served() const { return served_.load(); }

 private:
  void Run();
  CSlaveEngine &engine_;
  int stop_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Serves one query the library handed out (function code, zero-based start, quantity)
// through the answer and fetch calls of a framing. Used by both threads.
struct SlaveCalls {
  std::function<int(const unsigned char *)> setCoils;
  std::function<int(const unsigned short *)> setRegisters;
  std::function<int(unsigned char *)> getCoils;
  std::function<int(unsigned short *)> getRegisters;
};
void ServeQuery(const CSlaveEngine &engine, const SlaveCalls &calls, int function, int start,
                int quantity);
