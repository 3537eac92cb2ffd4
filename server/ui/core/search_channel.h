// The module search's real hardware: the I/O channel of the chosen COM port (ChannelSearchPort)
// and the UDP discovery client (FinderSearch), behind the engine's interfaces
// (search_engine.h).
//
// Each query holds the channel's lock for its whole exchange, with the line set to the rate
// and the COM1 routing that query needs, so a poll thread, the Monitor or an OPC read on the
// same port waits for one probe at most and never finds the line at a probe's rate. No lock of
// the tag database is taken.
#pragma once
#include <functional>
#include <string>

#include "tagdb/discovery/module_finder.h"
#include "tagdb/iochannel/iochannel.h"
#include "ui/core/search_engine.h"

namespace ui {

class ChannelSearchPort final : public ISearchPort {
 public:
  // The channel must outlive the port.
  explicit ChannelSearchPort(CIoChannel &channel) : m_channel(channel) {}

  WORD EnsureOpen(int port, DWORD baud) override;
  void Close() override;
  int IsLocalModuleSlot(int slot, char *name) override;
  // Remembered, and routed under the lock of each backplane query that follows.
  void RouteToSlot(int slot) override;
  WORD ReadModuleName(ModuleQueryBlock &block, char *name) override;
  int LookupModuleIoCounts(WORD *counts, const char *model, const std::string &database) override;
  WORD ReadExpansionInfo(ModuleQueryBlock &block, BYTE *info) override;
  WORD ReadSlotModuleName(ModuleQueryBlock &block, char *name) override;

 private:
  // Under the channel's lock: the line at the block's rate, COM1 at the remembered slot.
  WORD Prepare(const ModuleQueryBlock &block);
  CIoChannel &m_channel;
  int m_routeSlot = -2;  // [thread] -2: nothing to route
};

class FinderSearch final : public ISearchFinder {
 public:
  struct Options {
    std::string address = "255.255.255.255";
    int port = CModuleFinder::kDefaultRequestPort;
    WORD listenPort = CModuleFinder::kDefaultListenPort;
  };
  // notify receives the finder's messages (socket failures), possibly on its listener
  // thread; it must return at once. May be empty.
  FinderSearch(Options options, std::function<void(const char *)> notify);
  std::vector<FoundModule> Discover(const char *request, int timeoutMs) override;

 private:
  Options m_options;
  std::function<void(const char *)> m_notify;
};

}  // namespace ui
