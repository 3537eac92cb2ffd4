// The COM server thread: it enters the multithreaded apartment, offers the server class to
// other processes and, when asked to stop, takes the server down in order: the class object
// is revoked (no new client), every server's clients are told "Exiting Server", the servers are
// disconnected from their clients, and the thread waits for them and their groups to go.
//
// Client calls run on the runtime's worker threads, never on this one. The shut-down never
// frees a server object a client of this process still references: a server goes only with
// its last reference (the disconnect gives back every reference another process held).
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "com/objbase.h"

class CDoc;

class CComServerThread {
 public:
  struct Options {
    // Time the clients get to let go after the shut-down broadcast, and after the disconnect,
    // before the thread goes on (it goes on as soon as no server is left).
    DWORD lingerMs = 1000;
    DWORD afterDisconnectMs = 500;
    // Runs after each server object the class factory made (no lock held).
    std::function<void()> onCreated;
  };

  CComServerThread() = default;
  ~CComServerThread();  // Stop, then join
  CComServerThread(const CComServerThread &) = delete;
  CComServerThread &operator=(const CComServerThread &) = delete;

  // Starts the thread serving doc (which must outlive the thread). False when one runs.
  bool Start(CDoc *doc, Options options);
  // Asks the thread to stop and waits at most timeoutMs for its end. True when it ended (it is
  // then joined); false leaves it running its shut-down, joined by Join or the destructor.
  bool Stop(DWORD timeoutMs = 5000);
  // Waits for the thread's end without a limit and joins it.
  void Join();

  // Waits until the thread has registered the class object (or failed to); the HRESULT of
  // the apartment entry or the registration.
  HRESULT WaitRegistered();
  // The thread's result: 0, or the HRESULT of a failed apartment entry.
  HRESULT Result() const;
  bool Running() const;

 private:
  void Run(CDoc *doc, Options options);

  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_quit = false;             // [m_lock]
  bool m_registeredKnown = false;  // [m_lock]
  HRESULT m_registered = S_OK;     // [m_lock]
  bool m_ended = false;            // [m_lock]
  HRESULT m_result = S_OK;         // [m_lock]
  std::thread m_thread;            // started and joined by the owner's thread only
};
