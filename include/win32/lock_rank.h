// The lock order of the process, written down once, and the check that keeps to it.
//
// Every process-wide lock that can be held together with another has a rank; a thread takes
// locks in increasing rank only:
//
//   OPC server list  <  OPC server data  <  OPC group state  <  scan start/stop
//     <  OPC browse position  <  tree  <  OPC group refresh  <  OPC group items  <  tag values
//     <  device cache  <  fieldbus outputs  <  port / I/O channel  <  connection  <  leaf
//
// Taking a lock that the thread already holds is allowed (critical sections are re-entrant).
// A try-lock does not block, so it cannot deadlock: a successful one is recorded but not
// checked. Two different locks of the same rank are never held together (two ports, two
// devices). Locks without a rank (kUnranked) are not checked.
//
// In debug and sanitizer builds each thread keeps a small stack of the locks it holds, and a
// lock taken against the order ends the process with both locks named on stderr, so every
// test that takes locks is also a lock-order test. Release builds compile the check out.
//
// Beside each field that threads share, its guard is written in brackets:
//   [tree]    g_configTreeLock            [values]  g_tagValueLock
//   [cache]   the device's m_cacheLock    [port]    the port's or I/O channel's m_lock
//   [start/stop] the polling engine's start/stop lock
//   [atomic]  read and written only by interlocked or atomic operations
//   [RO]      set before the threads that read it start (configuration is changed only while
//             polling and the Monitor are off), read-only while they run
//   [window]  the configuration window's thread only     [thread] its owning thread only
//   [own]     the object has locks of its own
#pragma once
#include <cstdint>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(QUOVIN_LOCK_RANKS)
#define QUOVIN_LOCK_RANKS_CHECKED 1
#else
#define QUOVIN_LOCK_RANKS_CHECKED 0
#endif

enum class LockRank : uint8_t {
  kUnranked = 0,
  kOpcServerList = 4,    // the OPC server's list of live server objects
  kOpcServerData = 6,    // an OPC server object's data lock (groups, names, locale)
  kOpcGroupState = 8,    // an OPC group's state lock
  kScanStartStop = 10,   // the polling engine's start/stop lock: StopScan joins the poll threads
  kOpcBrowse = 15,       // an OPC server object's browse position
  kTree = 20,            // g_configTreeLock
  kGroupRefresh = 30,    // an OPC group's refresh lock
  kGroupItems = 40,      // an OPC group's item lock
  kTagValues = 50,       // g_tagValueLock
  kDeviceCache = 60,     // ODevice::m_cacheLock: one device's exchange, caches and delay
  kFieldbusOutput = 70,  // the fieldbus master's output shadows and card initialisation
  kPort = 80,            // OPort::m_lock and CIoChannel::m_lock: one transaction on a line
  kConnection = 90,      // a connection's own locks (remote link sockets and sends)
  kLeaf = 100,           // locks under which nothing else is taken
};

namespace lockrank {

#if QUOVIN_LOCK_RANKS_CHECKED
// Called before a blocking acquisition of lock (rank, name for the report): ends the process
// when the thread holds a different lock of the same or a higher rank.
void CheckAcquire(const void *lock, LockRank rank, const char *name);
// Records that the thread now holds lock (after any successful acquisition).
void Acquired(const void *lock, LockRank rank, const char *name);
// Forgets the thread's most recent hold of lock.
void Released(const void *lock);
// True when the calling thread holds lock.
bool HeldByThisThread(const void *lock);
#else
inline void CheckAcquire(const void *, LockRank, const char *) {}
inline void Acquired(const void *, LockRank, const char *) {}
inline void Released(const void *) {}
#endif

}  // namespace lockrank

// Asserts, in checked builds, that the calling thread does not hold lock (anything with a
// HeldByThisThread member); nothing in release builds.
#if QUOVIN_LOCK_RANKS_CHECKED
#define QUOVIN_ASSERT_NOT_HELD(lock) ::lockrank::AssertNotHeld((lock).HeldByThisThread(), #lock)
namespace lockrank {
void AssertNotHeld(bool held, const char *what);
}
#else
#define QUOVIN_ASSERT_NOT_HELD(lock) ((void)0)
#endif
