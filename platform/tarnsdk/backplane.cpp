// The simulated backplane: slots, emulator kinds, routing, recorded errors and the test API.
#include "backplane.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "backplane_file.h"
#include "comlyn/comlyn.h"
#include "win32/fileio.h"
#include "win32/registry.h"

namespace tarnsim {

namespace {

constexpr size_t kHistoryLimit = 4096;  // routings and errors kept (oldest dropped)

// The lock belongs to the slot, not to the emulator, so it stays in place when the emulator is
// replaced.
struct Slot {
  std::mutex lock;  // serialises the emulator's calls
  std::shared_ptr<SlotEmulator> emulator;
};

// Two levels of locking: this lock is held just long enough to copy a slot's emulator pointer, and
// the In or Out call then runs under the slot's own lock. routed is -1 while no slot is routed.
struct Backplane {
  std::mutex lock;  // guards the fields below and each slot's emulator pointer
  std::array<Slot, kSlotCount> slots;
  int routed = -1;
  std::deque<int> routings;
  std::deque<uint32_t> errors;
};

Backplane &Plane() {
  static Backplane *b = new Backplane;  // never destroyed: emulators may run at exit
  return *b;
}

// Built on first use, so a kind can be registered during static initialisation of another source
// file, whatever the order.
std::mutex &KindsLock() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::map<std::string, EmulatorFactory> &Kinds() {
  static auto *k = new std::map<std::string, EmulatorFactory>;
  return *k;
}

// A missing key yields def, which is not checked against lo and hi. On failure *out is untouched
// and *why says what was wrong.
bool ParseInt(const EmulatorParams &p, const std::string &key, int lo, int hi, int def, int *out,
              std::string *why) {
  auto it = p.find(key);
  if (it == p.end()) {
    *out = def;
    return true;
  }
  const std::string &v = it->second;
  // At most four digits keeps n at 9999 or below, so the sum cannot overflow before the range
  // test. "0016" is read as 16, "00016" is refused.
  if (v.empty() || v.size() > 4) {
    *why = key + " must be " + std::to_string(lo) + ".." + std::to_string(hi);
    return false;
  }
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') {
      *why = key + " must be a number";
      return false;
    }
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) {
    *why = key + " must be " + std::to_string(lo) + ".." + std::to_string(hi);
    return false;
  }
  *out = n;
  return true;
}

bool ValidName(const std::string &name) {
  return !name.empty() && name.size() <= 19 && name[0] >= '0' && name[0] <= '9';
}

std::string NameParam(const EmulatorParams &p, const char *def) {
  auto it = p.find("name");
  return it == p.end() ? def : it->second;
}

// A null result has two meanings: with *why set, the kind is built in but its settings are bad;
// with *why empty, the kind is not built in. Callers use this to decide whether to try the
// registered kinds, so each refusal here must set *why.
std::shared_ptr<SlotEmulator> BuiltIn(const std::string &kind, const EmulatorParams &p,
                                      std::string *why) {
  if (kind == "parallel-dio") {
    int type, di, dout;
    std::string name = NameParam(p, "5050 DIO");
    if (!ValidName(name)) {
      *why = "name must start with the model number and have at most 19 characters";
      return nullptr;
    }
    if (!ParseInt(p, "type", 1, 254, 1, &type, why) || !ParseInt(p, "di", 0, 32, 16, &di, why) ||
        !ParseInt(p, "do", 0, 32, 16, &dout, why))
      return nullptr;
    // Unknown keys are refused, so a misspelt key does not silently fall back to its default.
    for (auto &kv : p)
      if (kv.first != "name" && kv.first != "type" && kv.first != "di" && kv.first != "do") {
        *why = "unknown key " + kv.first;
        return nullptr;
      }
    return std::make_shared<ParallelModule>(name, type, di, dout);
  }
  if (kind == "serial-bus") {
    std::string name = NameParam(p, "5090 SERIAL");
    if (!ValidName(name)) {
      *why = "name must start with the model number and have at most 19 characters";
      return nullptr;
    }
    for (auto &kv : p)
      if (kv.first != "name" && kv.first != "device") {
        *why = "unknown key " + kv.first;
        return nullptr;
      }
    auto d = p.find("device");
    return std::make_shared<SerialBusCard>(name, d == p.end() ? "" : d->second);
  }
  return nullptr;
}

std::string ConfiguredFile() {
  // The environment variable takes precedence; the registry is read only when it is not set.
  if (const char *e = std::getenv("QUOVIN_BACKPLANE")) return e;
  std::string v;
  if (reg::ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarn\\TarnSDK", "BackplaneFile", &v)) return v;
  return "";
}

std::once_flag g_loadOnce;

void Install(int slot, std::shared_ptr<SlotEmulator> emulator) {
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  b.slots[size_t(slot)].emulator = std::move(emulator);
}

}  // namespace

// Loads at most once per process, and other threads wait until it is done. A failed load is
// reported and not tried again. Nothing run from inside, such as an emulator factory, may call
// back into a function that starts here, because it would wait for itself.
void EnsureBackplaneLoaded() {
  std::call_once(g_loadOnce, [] {
    std::string path = ConfiguredFile();
    if (path.empty()) return;
    std::string error;
    if (!LoadBackplaneFile(path, &error))
      std::fprintf(stderr, "TarnSDK: backplane file %s: %s\n", path.c_str(), error.c_str());
  });
}

void RegisterEmulatorKind(const std::string &kind, EmulatorFactory factory) {
  std::lock_guard<std::mutex> l(KindsLock());
  // Registering a kind again replaces its factory. A built-in name cannot be overridden, since
  // MakeEmulator tries BuiltIn first.
  Kinds()[kind] = std::move(factory);
}

std::shared_ptr<SlotEmulator> MakeEmulator(const std::string &kind, const EmulatorParams &params) {
  std::string why;
  if (auto e = BuiltIn(kind, params, &why)) return e;
  if (!why.empty()) return nullptr;
  EmulatorFactory f;
  {
    std::lock_guard<std::mutex> l(KindsLock());
    auto it = Kinds().find(kind);
    if (it == Kinds().end()) return nullptr;
    // The factory is copied so that it runs without the lock and may itself register kinds.
    f = it->second;
  }
  return f(params);
}

std::shared_ptr<SlotEmulator> MakeParallelModule(const std::string &name, int type, int diCount,
                                                 int doCount) {
  // The same limits that BuiltIn applies to text settings, for callers that pass the values
  // directly.
  if (!ValidName(name) || type < 1 || type > 254 || diCount < 0 || diCount > 32 || doCount < 0 ||
      doCount > 32)
    return nullptr;
  return std::make_shared<ParallelModule>(name, type, diCount, doCount);
}

std::shared_ptr<SlotEmulator> MakeSerialBusCard(const std::string &name,
                                                const std::string &device) {
  if (!ValidName(name)) return nullptr;
  return std::make_shared<SerialBusCard>(name, device);
}

void InstallSlot(int slot, std::shared_ptr<SlotEmulator> emulator) {
  // Loading comes first; otherwise a later first use would load the file over the emulator
  // installed here. A null emulator empties the slot.
  EnsureBackplaneLoaded();
  if (slot < 0 || slot >= kSlotCount) return;
  Install(slot, std::move(emulator));
}

// The returned pointer shares ownership, so the emulator outlives its removal from the slot while
// a caller holds it.
std::shared_ptr<SlotEmulator> SlotAt(int slot) {
  EnsureBackplaneLoaded();
  if (slot < 0 || slot >= kSlotCount) return nullptr;
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  return b.slots[size_t(slot)].emulator;
}

std::shared_ptr<SlotEmulator> GetSlot(int slot) { return SlotAt(slot); }

void ResetBackplane() {
  // Loads first so that the next call does not refill the slots just emptied.
  EnsureBackplaneLoaded();
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  for (auto &s : b.slots) s.emulator.reset();
  b.routed = -1;
  b.routings.clear();
  b.errors.clear();
  Comlyn_RoutePort(1, nullptr);  // COM1 back on its own line
}

bool LoadBackplaneFile(const std::string &path, std::string *error) {
  std::string text;
  if (!fileio::ReadWholeFile(path, &text)) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::vector<SlotEntry> entries;
  if (!ParseBackplaneText(text, &entries, error)) return false;
  // All emulators are built here before a slot is touched, so an error in one line leaves the
  // backplane as it was.
  std::array<std::shared_ptr<SlotEmulator>, kSlotCount> made;
  for (auto &e : entries) {
    std::string why;
    // BuiltIn is called directly to obtain its reason, which MakeEmulator does not pass on. Only
    // an empty reason leads on to the registered kinds.
    auto emu = BuiltIn(e.kind, e.params, &why);
    if (!emu && why.empty()) emu = MakeEmulator(e.kind, e.params);
    if (!emu) {
      if (error)
        *error = "line " + std::to_string(e.line) + ": " +
                 (why.empty() ? "unknown kind or bad settings for " + e.kind : why);
      return false;
    }
    made[size_t(e.slot)] = std::move(emu);
  }
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  // Replaces the whole backplane: slots the file does not mention become empty.
  for (int s = 0; s < kSlotCount; ++s) b.slots[size_t(s)].emulator = made[size_t(s)];
  return true;
}

int RoutedSlot() {
  EnsureBackplaneLoaded();
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  return b.routed;
}

std::vector<int> RoutingHistory() {
  EnsureBackplaneLoaded();
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  return std::vector<int>(b.routings.begin(), b.routings.end());
}

std::vector<uint32_t> RecordedErrors() {
  EnsureBackplaneLoaded();
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  return std::vector<uint32_t>(b.errors.begin(), b.errors.end());
}

// Sets the current slot and appends to the history, so routing to the same slot twice gives two
// entries. Entry 4097 pushes out the oldest.
void RecordRouting(int slot) {
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  b.routed = slot;
  b.routings.push_back(slot);
  if (b.routings.size() > kHistoryLimit) b.routings.pop_front();
}

void RecordErrorCode(uint32_t code) {
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  b.errors.push_back(code);
  if (b.errors.size() > kHistoryLimit) b.errors.pop_front();
}

namespace {
// The emulator and lock of a slot, for a call made outside the backplane lock.
bool Lease(int slot, std::shared_ptr<SlotEmulator> *emu, std::mutex **lock) {
  if (slot < 0 || slot >= kSlotCount) return false;
  // The lock's address stays good after this returns, because the slots are in a fixed array that
  // is never destroyed.
  Backplane &b = Plane();
  std::lock_guard<std::mutex> l(b.lock);
  *emu = b.slots[size_t(slot)].emulator;
  *lock = &b.slots[size_t(slot)].lock;
  return *emu != nullptr;
}
}  // namespace

uint8_t SimIn(uint32_t port) {
  EnsureBackplaneLoaded();
  if (port < SlotBasePort(0)) return 0xFF;
  // Each slot spans 2048 ports, and slot 0 has quotient 4. Port 10245 gives 10245 / 2048 = 5, so
  // slot 1, and the remainder 5 is the offset passed to the emulator.
  uint32_t s = port / 2048u - 4u;
  if (s >= uint32_t(kSlotCount)) return 0xFF;
  std::shared_ptr<SlotEmulator> emu;
  std::mutex *lock;
  // An empty slot reads as 0xFF, like a port outside the slots.
  if (!Lease(int(s), &emu, &lock)) return 0xFF;
  // Taken after Lease has released the backplane lock, so a slow emulator holds up its own slot
  // and not the others.
  std::lock_guard<std::mutex> l(*lock);
  return emu->In(port % 2048u);
}

void SimOut(uint32_t port, uint8_t value) {
  EnsureBackplaneLoaded();
  if (port < SlotBasePort(0)) return;
  uint32_t s = port / 2048u - 4u;
  if (s >= uint32_t(kSlotCount)) return;
  std::shared_ptr<SlotEmulator> emu;
  std::mutex *lock;
  // A write to an empty slot is dropped without an error.
  if (!Lease(int(s), &emu, &lock)) return;
  std::lock_guard<std::mutex> l(*lock);
  emu->Out(port % 2048u, value);
}

// Runs fn under the slot's lock, so its changes do not mix with port access. The lock is not
// recursive: fn must not reach the same slot through SimIn, SimOut or this function. False means
// no emulator there or one of another type, and fn was not called.
bool WithParallel(int slot, const std::function<void(ParallelState &)> &fn) {
  EnsureBackplaneLoaded();
  std::shared_ptr<SlotEmulator> emu;
  std::mutex *lock;
  if (!Lease(slot, &emu, &lock)) return false;
  auto *pm = dynamic_cast<ParallelModule *>(emu.get());
  if (!pm) return false;
  std::lock_guard<std::mutex> l(*lock);
  fn(pm->state);
  return true;
}

namespace {
// inLatch[1] gathers channels seen high and inLatch[0] those seen low; bits are only added here.
// With mask 0xF and inputs 0101, the first gains 0101 and the second 1010.
void LatchInputs(ParallelState &s) {
  uint32_t m = LowBits(s.diCount);
  s.inLatch[1] |= s.inputs & m;
  s.inLatch[0] |= ~s.inputs & m;
}
}  // namespace

bool SetParallelInputs(int slot, uint32_t inputs) {
  return WithParallel(slot, [&](ParallelState &s) {
    uint32_t m = LowBits(s.diCount);
    uint32_t now = inputs & m;
    // Only changes from 0 to 1 count: going from 0011 to 0110 gives rising 0100, so just channel 2
    // is counted.
    uint32_t rising = now & ~s.inputs;
    for (int i = 0; i < 32; ++i)
      if (rising & (1u << i)) ++s.diCounter[i];
    // Stored before latching, because LatchInputs reads s.inputs, and after rising was worked out
    // from the old value.
    s.inputs = now;
    LatchInputs(s);
  });
}

bool GetParallelOutputs(int slot, uint32_t *outputs) {
  uint32_t v = 0;
  bool ok = WithParallel(slot, [&](ParallelState &s) { v = s.outputs; });
  // On failure the caller gets 0 rather than a stale value.
  if (outputs) *outputs = v;
  return ok;
}

bool SetParallelCounter(int slot, int channel, uint32_t value) {
  // Bounds the index to the 32 counters, whatever number of inputs the module was given.
  if (channel < 0 || channel >= 32) return false;
  return WithParallel(slot, [&](ParallelState &s) { s.counter[channel] = value; });
}

}  // namespace tarnsim
