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

// Exported from libTarnSDK.so.
#define TARNSIM_API __attribute__((visibility("default")))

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
TARNSIM_API void RegisterEmulatorKind(const std::string &kind, EmulatorFactory factory);
TARNSIM_API std::shared_ptr<SlotEmulator> MakeEmulator(const std::string &kind,
                                                       const EmulatorParams &params);

// Puts an emulator in a slot (replacing what was there; null empties the slot).
TARNSIM_API void InstallSlot(int slot, std::shared_ptr<SlotEmulator> emulator);
TARNSIM_API std::shared_ptr<SlotEmulator> GetSlot(int slot);
// Empties every slot and clears routing (COM1 back on its own line), the recorded errors and
// the parallel-module state.
TARNSIM_API void ResetBackplane();
// Loads a backplane description file (format: see backplane_file.cpp; example under
// tests/platform/tarnsdk/), replacing every slot; on error nothing changes and false comes
// back with a message. Called automatically at first use with the file named by
// $QUOVIN_BACKPLANE or, when that is unset, by the registry value
// HKLM\SOFTWARE\Tarn\TarnSDK "BackplaneFile".
TARNSIM_API bool LoadBackplaneFile(const std::string &path, std::string *error);

// Built-in kinds of the backplane file:
//   "parallel-dio": a parallel digital module (keys: name, type 1..254 (default 1), di and do
//     channel counts 0..32 (default 16 each)). Its state is set and read by the calls below.
//   "serial-bus": a serial-bus card, slot type 255 (keys: name, device = the tty its UART hangs
//     on, for example the pty of the serial-module simulator). Once COM1 is routed to its slot,
//     COM1's commands go to that tty; routing to -1 (or to a slot without such a card) takes
//     COM1 back to its own tty (or to nothing).
// Names must start with the decimal model number; defaults "5050 DIO" and "5090 SERIAL".
TARNSIM_API std::shared_ptr<SlotEmulator> MakeParallelModule(const std::string &name, int type,
                                                             int diCount, int doCount);
TARNSIM_API std::shared_ptr<SlotEmulator> MakeSerialBusCard(const std::string &name,
                                                            const std::string &device);

// Parallel-module state for tests (false when the slot holds no parallel module).
// Setting the inputs counts each rising edge in that channel's DI counter and updates the
// latches: the high latch (type 1) keeps every channel seen at 1 since the last clear, the low
// latch (type 0) every channel seen at 0; outputs latch in the same way when written.
TARNSIM_API bool SetParallelInputs(int slot, uint32_t inputs);
TARNSIM_API bool GetParallelOutputs(int slot, uint32_t *outputs);
TARNSIM_API bool SetParallelCounter(int slot, int channel, uint32_t value);

// The slot most recently routed by TarnSDK_RouteComToSlot (-1 before any), and all routings.
TARNSIM_API int RoutedSlot();
TARNSIM_API std::vector<int> RoutingHistory();
// Every code passed to TarnSDK_RecordError, oldest first.
TARNSIM_API std::vector<uint32_t> RecordedErrors();

}  // namespace tarnsim
