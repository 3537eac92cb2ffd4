// Internals of the simulated backplane shared by the SDK calls.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "tarnsdk/tarnsdk_sim.h"

namespace tarnsim {

// A parallel digital module's state; guarded by its slot's lock.
struct ParallelState {
  int diCount = 16, doCount = 16;
  uint32_t inputs = 0, outputs = 0;
  uint32_t inLatch[2] = {0, 0};  // [0] low latch, [1] high latch
  uint32_t outLatch[2] = {0, 0};
  uint32_t diCounter[32] = {};
  uint32_t counter[32] = {};
};

class ParallelModule : public SlotEmulator {
 public:
  ParallelModule(std::string name, int type, int di, int dout)
      : name_(std::move(name)), type_(type) {
    state.diCount = di;
    state.doCount = dout;
  }
  int SlotType() const override { return type_; }
  std::string ModuleName() const override { return name_; }
  ParallelState state;

 private:
  std::string name_;
  int type_;
};

class SerialBusCard : public SlotEmulator {
 public:
  SerialBusCard(std::string name, std::string device)
      : name_(std::move(name)), device_(std::move(device)) {}
  int SlotType() const override { return 255; }
  std::string ModuleName() const override { return name_; }
  const std::string &Device() const { return device_; }

 private:
  std::string name_, device_;
};

// Loads the configured backplane once (from the environment or the registry).
void EnsureBackplaneLoaded();

// Port I/O on the simulated backplane.
uint8_t SimIn(uint32_t port);
void SimOut(uint32_t port, uint8_t value);

// Runs fn with the parallel module of a slot under the slot's lock; false when the slot
// holds none.
bool WithParallel(int slot, const std::function<void(ParallelState &)> &fn);

// The emulator of a slot (null when empty or out of range) with its type and name.
std::shared_ptr<SlotEmulator> SlotAt(int slot);

void RecordRouting(int slot);
void RecordErrorCode(uint32_t code);

// Mask of the low n bits (0 for n <= 0, all for n >= 32).
inline uint32_t LowBits(int n) { return n <= 0 ? 0u : n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u); }

}  // namespace tarnsim
