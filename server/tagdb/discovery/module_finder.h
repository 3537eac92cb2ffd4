// UDP discovery of the maker's Ethernet device servers: one request is broadcast (or sent to
// any address the caller gives), the answers are collected on a fixed local UDP port for a
// limited time, and every answer from a new MAC address becomes a FoundModuleRecord.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/sync.h"
#include "win32/types.h"

// One answering module. Every text is NUL-terminated within its field.
struct FoundModuleRecord {
  char name[30];
  char ip[17];
  char mask[17];
  char gateway[17];
  char mac[18];
  int32_t dhcp;
  char alias[30];
};

// Reads one answer (bytes as received, `len` of them) into a zero-filled record. The last byte
// of the answer ends its text and is not part of it. Returns false when the answer carries none
// of the keys; the record is then left as it was. Never reads outside data[0, len).
bool ParseModuleReply(const char *data, size_t len, FoundModuleRecord *rec);

// Receives the messages that the finder has for its user (socket failures, empty datagrams,
// receive errors). Calls may come from the listener thread; an implementation must return at
// once (a window posts the text to its own thread), so listening goes on.
class IModuleFinderNotify {
 public:
  virtual void OnFinderMessage(const char *text) = 0;

 protected:
  ~IModuleFinderNotify() = default;
};

class CModuleFinder {
 public:
  static constexpr WORD kDefaultListenPort = 54321;
  static constexpr WORD kDefaultRequestPort = 53955;
  static constexpr DWORD kMinTimeoutMs = 1000;
  static constexpr size_t kMaxDatagram = 2048;
  // Datagrams taken in one round of the listener, between its looks at the time-out.
  static constexpr int kMaxDatagramsPerRound = 4096;

  // Listener results.
  static constexpr int kEndTimeout = 1;
  static constexpr int kEndAllAnswered = 2;
  static constexpr int kEndStopped = 3;

  // Opens the listener on `listenPort` (54321 unless told otherwise). `notify` may be null.
  explicit CModuleFinder(IModuleFinderNotify *notify = nullptr,
                         WORD listenPort = kDefaultListenPort);
  ~CModuleFinder();
  CModuleFinder(const CModuleFinder &) = delete;
  CModuleFinder &operator=(const CModuleFinder &) = delete;

  // Binds the listening socket to `port` (0 or above 65535: 54321) and makes the request
  // socket. 0, or -2 (listening socket), -3 (bind), -4 (request socket).
  int Open(int port);
  // Time-out = max(ms, 1000); expected count = count when positive, else 0. Returns 0.
  int SetTimeout(int ms, int expectedCount);
  DWORD GetTimeout() const { return m_timeoutMs.load(); }
  int GetExpectedCount() const { return m_expectedCount.load(); }

  // Sends the request (default "MORVAX3955E,00\r") to address:port (port 0 or above 65535:
  // 53955) after ending a previous listener, clearing the records and dropping the datagrams
  // that arrived before the request, then starts a new listener unless nothing at all was
  // sent. Returns the bytes sent, or -1.
  int SendRequest(const char *address, int port, const char *request = nullptr);

  // Signals a running listener to stop and waits for it to end. 1 when one ran, else 0.
  int Stop();
  // Waits up to `ms` for the listener of the last request to end. Returns its result
  // (kEndTimeout, kEndAllAnswered, kEndStopped) or 0 when none ended in that time.
  int WaitListener(DWORD ms);
  bool IsListening() const { return m_listening.load(); }

  int GetModuleCount() const;
  // Copies the n-th record (n from 1). 0, or -1 when there is no n-th record.
  int GetModule(int n, std::string &name, std::string &alias, std::string &ip, std::string &mask,
                std::string &gateway, std::string &mac, int &dhcp) const;

  // Stops the listener and closes both sockets. The finder may be opened again.
  void Close();

  // Keeps a parsed record unless one from the same MAC address is already in the list.
  // 0 = kept, -1 = discarded.
  int ParseReply(const char *data, size_t len, FoundModuleRecord *rec);

 private:
  void ListenerThread();
  // Takes every datagram queued on the listening socket now (at most kMaxDatagramsPerRound)
  // and keeps the answers; buf holds kMaxDatagram + 1 bytes. Listener thread.
  void ReadQueued(char *buf);
  void JoinListener();
  void Notify(const char *text);
  void CloseSockets();
  void DrainListenSocket();

  IModuleFinderNotify *m_notify;
  mutable std::mutex m_recordsLock;
  std::vector<FoundModuleRecord> m_records;
  int m_requestSocket = -1;
  int m_listenSocket = -1;
  int m_listenWaitMs = 10;
  std::thread m_listener;
  std::atomic<DWORD> m_timeoutMs{2500};
  std::atomic<int> m_expectedCount{0};
  CEvent m_stopEvent{true, false};
  std::atomic<DWORD> m_requestTick{0};
  std::atomic<bool> m_listening{false};
  std::mutex m_endLock;
  std::condition_variable m_endCv;
  int m_endResult = 0;
};
