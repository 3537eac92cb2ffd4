// The simulated backplane of libTarnSDK.so: the slot framework that card emulators plug into,
// and the test API. Thread-safe.
//
// Port arithmetic: port p reaches slot s = p / 2048 - 4 at offset p % 2048 (slots 0..9;
// other ports read 0xFF and ignore writes). A slot holds at most one emulator.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnsim {

// One card or module in a slot. In and Out are called with the slot's lock held (one call at
// a time per slot); they must not call back into the SDK.
class SlotEmulator {
 public:
  virtual ~SlotEmulator() = default;
  // GetSlotModule's type code: 255 serial-bus card, anything else but 0 a parallel module or
  // analog card.
  virtual int SlotType() const = 0;
  // Module name starting with the decimal model number (at most 19 characters).
  virtual std::string ModuleName() const = 0;
  // Register access at an offset from the slot's base port.
  virtual uint8_t In(uint32_t offset) { return 0xFF; }
  virtual void Out(uint32_t offset, uint8_t value) {}
};

constexpr int kSlotCount = 10;  // slots 0..9
constexpr uint32_t SlotBasePort(int slot) { return 2048u * uint32_t(slot + 4); }

// Emulator kinds by name, for the backplane file ("kind" of a slot). Card emulators compiled
// into the library register themselves at load time (a static registrar per kind).
using EmulatorParams = std::map<std::string, std::string>;
using EmulatorFactory = std::function<std::shared_ptr<SlotEmulator>(const EmulatorParams &)>;
void RegisterEmulatorKind(const std::string &kind, EmulatorFactory factory);
std::shared_ptr<SlotEmulator> MakeEmulator(const std::string &kind, const EmulatorParams &params);

// Puts an emulator in a slot (replacing what was there; null empties the slot).
void InstallSlot(int slot, std::shared_ptr<SlotEmulator> emulator);
std::shared_ptr<SlotEmulator> GetSlot(int slot);
// Empties every slot and clears routing, the recorded errors and the parallel-module state.
void ResetBackplane();
// Loads a backplane description file (see the library's README section in tarnsdk_sim.cpp);
// false with a message on error. Called automatically at first use with the file named by
// $QUOVIN_BACKPLANE (if set).
bool LoadBackplaneFile(const std::string &path, std::string *error);

// The slot most recently routed by TarnSDK_RouteComToSlot (-1 before any), and all routings.
int RoutedSlot();
std::vector<int> RoutingHistory();
// Every code passed to TarnSDK_RecordError, oldest first.
std::vector<uint32_t> RecordedErrors();

}  // namespace tarnsim
