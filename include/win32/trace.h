// The developer trace: one line per event on stderr, for the categories named in the
// environment variable QUOVIN_DEBUG (comma-separated: modbus, serial, rpc, link, io, poll,
// opc, or all). Off by default; nothing is written and nothing is formatted while a category
// is off. It says why something happened (why a tag went to 0x18 or 0, why a frame was dropped,
// why a peer was hung up on, a resynchronisation); it is not a log file.
//
//   QTRACE(kTracePoll, "device %s: block %u failed (%s), tags 0x18", name, start, why);
//
// Each line reads "quovin[<pid>] <category>: <text>" and is written with one write(2), so
// lines of several threads never interleave.
#pragma once
#include <atomic>

enum TraceCategory : unsigned {
  kTraceModbus = 1u << 0,  // Modbus frames: dropped, refused, resynchronised
  kTraceSerial = 1u << 1,  // serial lines: hang-ups, late replies, settings refused
  kTraceRpc = 1u << 2,     // object RPC: refused calls, peers hung up on, server faults
  kTraceLink = 1u << 3,    // remote-station link: packets dropped, reconnections
  kTraceIo = 1u << 4,      // I/O channels, cards and serial modules
  kTracePoll = 1u << 5,    // device reads and writes, why tags change quality
  kTraceOpc = 1u << 6,     // OPC server objects, groups and items
};

namespace trace_detail {
extern std::atomic<unsigned> g_enabled;  // bit 31: the environment has been read
unsigned Load();
}  // namespace trace_detail

// True when the category is on (reads QUOVIN_DEBUG at the first call).
inline bool TraceOn(unsigned category) {
  unsigned e = trace_detail::g_enabled.load(std::memory_order_relaxed);
  if (!(e & 0x80000000u)) e = trace_detail::Load();
  return (e & category) != 0;
}

// Writes one trace line (printf format; a trailing newline is added).
void TraceWrite(unsigned category, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Replaces the enabled categories with those named in `categories` (the syntax of
// QUOVIN_DEBUG; null or empty turns the trace off). For tests and programs that take the
// setting elsewhere.
void TraceConfigure(const char *categories);

#define QTRACE(category, ...)                                 \
  do {                                                        \
    if (TraceOn(category)) TraceWrite(category, __VA_ARGS__); \
  } while (0)
