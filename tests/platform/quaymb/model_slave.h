// A slave thread for the library's tests: serves the four Modbus tables of a model through
// one framing of libQuaymb and records every query it was handed.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "quaymb/quaymb.h"

namespace quaymbtest {

// Answers Modbus queries from an in-memory model on a thread of its own. Start picks the framing
// and launches Run, which loops over Wait until stop_ is set and hands each query to Serve; Serve
// records it, reads or writes the tables and replies through the matching Set or Get helper. mu_
// guards the tables and seen_ while the thread runs, so a test takes it, calls Seen, or calls Stop
// first. The port has to be open before Start.
enum class Framing { kRtu, kAscii, kTcp };

struct SeenQuery {
  int slave, start, quantity, function;
};

class ModelSlave {
 public:
  static constexpr int kSize = 65536;

  // Each table has its own pattern, so a read from the wrong table shows in the reply. The
  // register patterns wrap at 16 bits: holding[65535] is 0xA000 + 0xFFFF cut to 0x9FFF.
  ModelSlave() : coils(kSize), inputs(kSize), holding(kSize), input(kSize) {
    for (int i = 0; i < kSize; ++i) {
      coils[i] = i % 3 == 0;
      inputs[i] = i % 2 == 1;
      holding[i] = static_cast<uint16_t>(0xA000 + i);
      input[i] = static_cast<uint16_t>(1000 + i);
    }
  }
  ~ModelSlave() { Stop(); }

  // Serves com (serial framings) on its own thread; the port must be open.
  void Start(Framing f, int com = 0) {
    // These are set before the thread exists, so Run sees them without a lock. Clearing stop_ lets
    // a stopped model start again; a running one must be stopped first, because assigning over a
    // joinable std::thread terminates the process.
    framing_ = f;
    com_ = com;
    stop_ = 0;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    // Makes a second Stop harmless, which the destructor relies on after a test has stopped the
    // model itself.
    if (!thread_.joinable()) return;
    // stop_ is a plain int because the library polls it through an int pointer; atomic_ref makes
    // the write from this thread well defined.
    std::atomic_ref<int>(stop_).store(1);
    thread_.join();
  }
  std::vector<SeenQuery> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  int Waits() { return waits_.load(); }

  std::vector<uint8_t> coils, inputs;
  std::vector<uint16_t> holding, input;
  std::mutex mu_;  // the model and seen_

 private:
  int Wait(int *s, int *a, int *q, int *f) {
    switch (framing_) {
      case Framing::kRtu:
        return SLRTU_Wait_Query(com_, s, a, q, f, &stop_);
      case Framing::kAscii:
        return SLASC_Wait_Query(com_, s, a, q, f, &stop_);
      default:
        return SLTCP_Wait_Query(s, a, q, f, &stop_);
    }
  }
  int SetCoils(const uint8_t *b) {
    return framing_ == Framing::kRtu     ? SLRTU_Set_Coils(com_, b)
           : framing_ == Framing::kAscii ? SLASC_Set_Coils(com_, b)
                                         : SLTCP_Set_Coils(b);
  }
  int SetRegisters(const uint16_t *r) {
    return framing_ == Framing::kRtu     ? SLRTU_Set_Registers(com_, r)
           : framing_ == Framing::kAscii ? SLASC_Set_Registers(com_, r)
                                         : SLTCP_Set_Registers(r);
  }
  int GetCoils(uint8_t *b) {
    return framing_ == Framing::kRtu     ? SLRTU_Get_Coils(com_, b)
           : framing_ == Framing::kAscii ? SLASC_Get_Coils(com_, b)
                                         : SLTCP_Get_Coils(b);
  }
  int GetRegisters(uint16_t *r) {
    return framing_ == Framing::kRtu     ? SLRTU_Get_Registers(com_, r)
           : framing_ == Framing::kAscii ? SLASC_Get_Registers(com_, r)
                                         : SLTCP_Get_Registers(r);
  }

  void Serve(int s, int a, int q, int f) {
    uint8_t bits[256] = {};
    uint16_t regs[256] = {};
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before the range check, so a query that is refused below still shows up in Seen.
    seen_.push_back({s, a, q, f});
    // The library promises queries that fit the buffers and the address space; a query that
    // does not is recorded and left unanswered, so the test sees it.
    if (q < 1 || a < 0 || a + q > kSize || (f <= 2 && q > 2000) || (f >= 3 && q > 125)) return;
    switch (f) {
      case 1:
      case 2:
        // Bits are packed lowest first: 10 coils from address 0 have 0, 3, 6 and 9 on, which gives
        // the bytes 0x49 0x02.
        for (int i = 0; i < q; ++i)
          if ((f == 1 ? coils : inputs)[a + i]) bits[i / 8] |= 1 << (i % 8);
        SetCoils(bits);
        break;
      case 3:
      case 4:
        for (int i = 0; i < q; ++i) regs[i] = (f == 3 ? holding : input)[a + i];
        SetRegisters(regs);
        break;
      case 5:
        GetCoils(bits);
        coils[a] = bits[0] == 1;
        break;
      case 15:
        GetCoils(bits);
        for (int i = 0; i < q; ++i) coils[a + i] = (bits[i / 8] >> (i % 8)) & 1;
        break;
      case 6:
      case 16:
        GetRegisters(regs);
        for (int i = 0; i < q; ++i) holding[a + i] = regs[i];
        break;
    }
  }

  void Run() {
    while (std::atomic_ref<int>(stop_).load() == 0) {
      int s = 0, a = 0, q = 0, f = 0;
      const int r = Wait(&s, &a, &q, &f);
      ++waits_;
      // A time-out or an error leads back to the stop_ test instead of ending the thread.
      if (r != QUAYMB_OK) continue;
      // A serial wait delivers the query itself, while a TCP wait just reports that some are
      // queued and SLTCP_Has_Query hands them out one by one.
      if (framing_ != Framing::kTcp) {
        Serve(s, a, q, f);
        continue;
      }
      while (SLTCP_Has_Query(&s, &a, &q, &f) == QUAYMB_HAS_QUERY) Serve(s, a, q, f);
    }
  }

  Framing framing_ = Framing::kRtu;
  int com_ = 0;
  int stop_ = 0;
  std::atomic<int> waits_{0};
  std::vector<SeenQuery> seen_;
  std::thread thread_;
};

}  // namespace quaymbtest
