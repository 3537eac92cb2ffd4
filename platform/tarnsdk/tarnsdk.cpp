// The controller SDK's calls on the simulated backplane (and, when built in and chosen, real
// x86 port I/O for _vex_inp/_vex_outp).
//
// Slot I/O statuses: 0 success, TARNSDK_NO_MODULE when the slot holds no parallel module,
// TARNSDK_BAD_ARGUMENT for a channel or count out of range. Out-parameters are written in
// every case (0 on failure); null out-pointers are accepted.
#include "tarnsdk/tarnsdk.h"

#include <time.h>

#include <chrono>
#include <cstring>

#include "backplane.h"
#include "comlyn/comlyn.h"
#include "portio.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using tarnsim::LowBits;
using tarnsim::ParallelState;
using tarnsim::WithParallel;

namespace {

// Counts are numbers of bits in a 32-bit word, hence the limit of 32; 0 is a valid count. Callers
// test this before they build masks or shift by a channel number.
bool CountOk(int n) { return n >= 0 && n <= 32; }

void Put(TARN_DWORD *p, TARN_DWORD v) {
  if (p) *p = v;
}

// Adds the present output states to the sticky latches: outLatch[1] collects channels seen on,
// outLatch[0] channels seen off. With 4 channels and outputs 0101, latch 1 gains 0101 and latch 0
// gains 1010. It has to run after a change of outputs, within the same WithParallel call, or the
// new state is not latched.
void LatchOutputs(ParallelState &s) {
  uint32_t m = LowBits(s.doCount);
  s.outLatch[1] |= s.outputs & m;
  s.outLatch[0] |= ~s.outputs & m;
}

}  // namespace

EXPORT unsigned char _vex_inp(TARN_DWORD port) {
  // UsePortIo comes first, since it runs the backend choice that PortIn depends on.
  if (tarnsdk::UsePortIo()) return tarnsdk::PortIn(port);
  return tarnsim::SimIn(port);
}

EXPORT void _vex_outp(TARN_DWORD port, TARN_DWORD value) {
  // The low byte alone goes out: 0x1FF writes 0xFF.
  if (tarnsdk::UsePortIo()) return tarnsdk::PortOut(port, uint8_t(value & 0xFF));
  tarnsim::SimOut(port, uint8_t(value & 0xFF));
}

EXPORT void _vex_us_delay(TARN_DWORD microseconds) {
  // The end is fixed once, on the steady clock, so early wake-ups and changes of the wall clock do
  // not move it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  for (;;) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    // A signal can end nanosleep early; the loop then sleeps just for what is left. The extra
    // nanosecond makes the request reach past the end instead of stopping short of it. With 1.5 s
    // left, tv_sec is 1 and tv_nsec 500000001.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 1;
    struct timespec ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
    nanosleep(&ts, nullptr);
  }
}

EXPORT int TarnSDK_GetMaxSlot(void) { return tarnsim::kSlotCount - 1; }

EXPORT void TarnSDK_RecordError(TARN_DWORD code) { tarnsim::RecordErrorCode(code); }

EXPORT int TarnSDK_GetSlotModule(int slot, char name[20]) {
  // An empty slot gives type 0 and an empty name. The name may be null when just the type is
  // wanted.
  if (name) name[0] = '\0';
  auto emu = tarnsim::SlotAt(slot);
  if (!emu) return 0;
  if (name) {
    std::string n = emu->ModuleName();
    // The caller's array has 20 bytes, so at most 19 characters are copied and the NUL is added by
    // hand. A 25-character name arrives as its first 19.
    size_t len = n.size() < 19 ? n.size() : 19;
    memcpy(name, n.data(), len);
    name[len] = '\0';
  }
  return emu->SlotType();
}

EXPORT void TarnSDK_RouteComToSlot(int slot) {
  // Recorded before the slot is looked at, so the request is kept even when the slot turns out to
  // have no serial card.
  tarnsim::RecordRouting(slot);
  if (slot == -1) {
    Comlyn_RoutePort(1, nullptr);  // COM1's own line, the external bus
    return;
  }
  auto emu = tarnsim::SlotAt(slot);
  // dynamic_cast of a null pointer gives null, so an empty slot and a slot with another kind of
  // card end up alike. emu has to stay in scope while the card's device name is passed on.
  auto *card = dynamic_cast<tarnsim::SerialBusCard *>(emu.get());
  // A slot without a serial-bus card connects COM1 to nothing.
  Comlyn_RoutePort(1, card ? card->Device().c_str() : "");
}

EXPORT void TarnSDK_WriteSlotDO(int, int slot, int doCount, TARN_DWORD value) {
  if (!CountOk(doCount)) return;
  WithParallel(slot, [&](ParallelState &s) {
    // The value replaces the whole output word: channels at or above doCount go off even if the
    // module has them. On an 8-channel module, doCount 4 and value 0xFF give 0x0F.
    s.outputs = value & LowBits(doCount) & LowBits(s.doCount);
    LatchOutputs(s);
  });
}

EXPORT int TarnSDK_WriteSlotDOBit(int, int slot, int doCount, int channel, int bit) {
  if (!CountOk(doCount)) return TARNSDK_BAD_ARGUMENT;
  // Two results are needed: WithParallel tells whether a module was there, and st carries a
  // channel error out of the callback.
  int st = TARNSDK_OK;
  if (!WithParallel(slot, [&](ParallelState &s) {
        // Tested inside the callback because the module's own channel count is known there. A
        // channel that passes is below 32, which keeps the shifts defined.
        if (channel < 0 || channel >= doCount || channel >= s.doCount) {
          st = TARNSDK_BAD_ARGUMENT;
          return;
        }
        if (bit)
          s.outputs |= 1u << channel;
        else
          s.outputs &= ~(1u << channel);
        LatchOutputs(s);
      }))
    return TARNSDK_NO_MODULE;
  return st;
}

EXPORT int TarnSDK_ReadSlotDIO(int, int slot, int diCount, int doCount, TARN_DWORD *inputs,
                               TARN_DWORD *outputs) {
  Put(inputs, 0);
  Put(outputs, 0);
  if (!CountOk(diCount) || !CountOk(doCount)) return TARNSDK_BAD_ARGUMENT;
  // Collected in locals, so the caller's pointers are written after the callback has ended.
  uint32_t in = 0, out = 0;
  if (!WithParallel(slot, [&](ParallelState &s) {
        in = s.inputs & LowBits(diCount);
        out = s.outputs & LowBits(doCount);
      }))
    return TARNSDK_NO_MODULE;
  Put(inputs, in);
  Put(outputs, out);
  return TARNSDK_OK;
}

EXPORT void TarnSDK_ReadSlotLatch(int, int slot, int diCount, int doCount, int latchType,
                                  TARN_DWORD *inputs, TARN_DWORD *outputs) {
  Put(inputs, 0);
  Put(outputs, 0);
  // latchType indexes the latch arrays; for outputs, 1 means seen on and 0 seen off. There is no
  // status, so a bad argument or a missing module looks the same as empty latches.
  if (!CountOk(diCount) || !CountOk(doCount) || (latchType != 0 && latchType != 1)) return;
  uint32_t in = 0, out = 0;
  WithParallel(slot, [&](ParallelState &s) {
    in = s.inLatch[latchType] & LowBits(diCount);
    out = s.outLatch[latchType] & LowBits(doCount);
  });
  Put(inputs, in);
  Put(outputs, out);
}

EXPORT int TarnSDK_ClearSlotLatch(int, int slot) {
  if (!WithParallel(slot, [&](ParallelState &s) {
        // The present states are not latched again here; output bits come back with the next
        // write, through LatchOutputs.
        s.inLatch[0] = s.inLatch[1] = 0;
        s.outLatch[0] = s.outLatch[1] = 0;
      }))
    return TARNSDK_NO_MODULE;
  return TARNSDK_OK;
}

EXPORT void TarnSDK_ReadSlotDICounter(int, int slot, int channel, int diCount,
                                      TARN_DWORD *counter) {
  Put(counter, 0);
  if (!CountOk(diCount) || channel < 0 || channel >= diCount) return;
  uint32_t v = 0;
  WithParallel(slot, [&](ParallelState &s) {
    // diCount is the caller's figure; a channel beyond the module's own count reads 0.
    if (channel < s.diCount) v = s.diCounter[channel];
  });
  Put(counter, v);
}

EXPORT void TarnSDK_ClearSlotDICounter(int, int slot, int channel, int diCount) {
  if (!CountOk(diCount) || channel < 0 || channel >= diCount) return;
  WithParallel(slot, [&](ParallelState &s) { s.diCounter[channel] = 0; });
}

EXPORT void TarnSDK_ReadSlotCounter(int, int slot, int channel, TARN_DWORD *counter) {
  Put(counter, 0);
  // No count comes from the caller here, so the channel is held to 0 through 31.
  if (channel < 0 || channel >= 32) return;
  uint32_t v = 0;
  WithParallel(slot, [&](ParallelState &s) { v = s.counter[channel]; });
  Put(counter, v);
}

EXPORT void TarnSDK_ClearSlotCounter(int, int slot, int channel) {
  if (channel < 0 || channel >= 32) return;
  WithParallel(slot, [&](ParallelState &s) { s.counter[channel] = 0; });
}
