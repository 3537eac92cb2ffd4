// One gateway's connection as a whole: the OPC client, the address space and the queue that
// carries a master's writes from the slave threads to the OPC thread.
//
// Connect makes the server connection and the four tables, enters every kept mapping again
// with its new record (a kept mapping whose range clashes with one entered before it is
// refused), then maps the new item IDs. Disconnect (after the slave threads have
// stopped) destroys the tables, drops the records (the mappings stay for the next Connect)
// and tears the connection down. The slave threads push writes through Sink(); the OPC
// thread calls DrainWrites, which writes each value and reports what failed.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "address_map.h"
#include "opc_client.h"
#include "slave.h"

class CGatewaySession {
 public:
  CGatewaySession(const CLSID &server, DWORD updateRateMs);
  ~CGatewaySession();

  CGatewayAddressSpace &Space() { return space_; }
  COpcGatewayClient &Client() { return client_; }
  CSlaveEngine &Engine() { return engine_; }

  // The connect result; the item IDs that could not be added or placed go to *refused.
  HRESULT Connect(const std::vector<std::string> &newItems,
                  std::vector<std::string> *refused = nullptr);
  void Disconnect();
  // Adds and places new items on a connection made by Connect (the item IDs that could not be
  // added or placed go to *refused).
  void MapNewItems(const std::vector<std::string> &newItems,
                   std::vector<std::string> *refused = nullptr);
  // Called on the slave thread after each write is queued, with no lock held (a window posts
  // itself a DrainWrites). Set before any slave thread runs.
  void SetWriteNotify(std::function<void()> notify) { notify_ = std::move(notify); }

  // OPC thread: writes every queued value. Returns the failures (item ID and result); *taken
  // (when given) is the number of values taken from the queue.
  struct WriteFailure {
    std::string itemId;
    HRESULT hr;
  };
  std::vector<WriteFailure> DrainWrites(size_t *taken = nullptr);
  // Blocks until a write is queued or ms pass; true when one is (for an event loop or a test).
  bool WaitForWrite(DWORD ms);

 private:
  void Push(CWriteRequest w);

  COpcGatewayClient client_;
  CGatewayAddressSpace space_;
  CSlaveEngine engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CWriteRequest> writes_;  // [mu_]
  std::function<void()> notify_;      // [RO] while slave threads run
};
