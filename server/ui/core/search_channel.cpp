/*
 * Runs the search's queries on a real COM channel and over UDP. The three block queries take the
 * channel's lock, let Prepare apply the COM1 routing and line rate, and only then talk to the
 * module, so no other holder of that lock can change the line in between. RouteToSlot only stores
 * the slot, which the next such query puts into effect. Discover builds a finder of its own for
 * each call and shares nothing with the channel.
 */
#include "ui/core/search_channel.h"

#include "comlyn/comlyn.h"
#include "halio/halio.h"

namespace ui {

WORD ChannelSearchPort::EnsureOpen(int port, DWORD baud) {
  return m_channel.EnsureOpen(port, baud);
}

void ChannelSearchPort::Close() { m_channel.Close(); }

int ChannelSearchPort::IsLocalModuleSlot(int slot, char *name) {
  CLockGuard guard(m_channel.m_lock);
  return m_channel.IsLocalModuleSlot(slot, name);
}

void ChannelSearchPort::RouteToSlot(int slot) { m_routeSlot = slot; }

WORD ChannelSearchPort::Prepare(const ModuleQueryBlock &block) {
  const int com = block.words[6];
  // The starting value -2 leaves the routing of COM1 alone; -1 and above are passed on.
  if (com == 1 && m_routeSlot >= -1) m_channel.RouteCom1ToSlot(m_routeSlot);
  const DWORD baud = SearchBaudRate(block.words[7]);
  // A baud code outside 0 to 10 ends here, before the port is opened: 7 becomes 115200, 11 is
  // refused.
  if (baud == 0) return COMLYN_BAD_SETTINGS;
  return m_channel.EnsureOpen(com, baud);
}

WORD ChannelSearchPort::ReadModuleName(ModuleQueryBlock &block, char *name) {
  CLockGuard guard(m_channel.m_lock);
  if (WORD st = Prepare(block)) {
    // The channel is not asked on this path, so the name is emptied here to keep old text from the
    // caller.
    name[0] = '\0';
    return st;
  }
  return m_channel.ReadModuleName(block, name);
}

int ChannelSearchPort::LookupModuleIoCounts(WORD *counts, const char *model,
                                            const std::string &database) {
  char text[HALIO_TEXT_SIZE];
  int found = 0;
  return Halio_LookupModule(counts, model, text, &found, database.c_str());
}

WORD ChannelSearchPort::ReadExpansionInfo(ModuleQueryBlock &block, BYTE *info) {
  CLockGuard guard(m_channel.m_lock);
  if (WORD st = Prepare(block)) return st;
  return m_channel.ReadExpansionInfo(block, info);
}

WORD ChannelSearchPort::ReadSlotModuleName(ModuleQueryBlock &block, char *name) {
  CLockGuard guard(m_channel.m_lock);
  if (WORD st = Prepare(block)) {
    name[0] = '\0';
    return st;
  }
  return m_channel.ReadSlotModuleName(block, name);
}

namespace {

class NotifyAdapter final : public IModuleFinderNotify {
 public:
  explicit NotifyAdapter(const std::function<void(const char *)> &fn) : m_fn(fn) {}
  void OnFinderMessage(const char *text) override {
    if (m_fn) m_fn(text);
  }

 private:
  // Held by reference: the function must outlive the adapter, as the member passed by Discover
  // does.
  const std::function<void(const char *)> &m_fn;
};

}  // namespace

FinderSearch::FinderSearch(Options options, std::function<void(const char *)> notify)
    : m_options(std::move(options)), m_notify(std::move(notify)) {}

std::vector<FoundModule> FinderSearch::Discover(const char *request, int timeoutMs) {
  NotifyAdapter notify(m_notify);
  CModuleFinder finder(&notify, m_options.listenPort);
  finder.SetTimeout(timeoutMs, 0);
  if (finder.SendRequest(m_options.address.c_str(), m_options.port, request) > 0) {
    // The listener ends by itself at the time-out; the extra second only guards a hang.
    finder.WaitListener(finder.GetTimeout() + 1000);
  }
  finder.Stop();
  std::vector<FoundModule> found;
  const int n = finder.GetModuleCount();
  // The finder numbers its modules from 1; one that GetModule cannot deliver is left out.
  for (int i = 1; i <= n; ++i) {
    FoundModule m;
    if (finder.GetModule(i, m.name, m.alias, m.ip, m.mask, m.gateway, m.mac, m.dhcp) == 0)
      found.push_back(std::move(m));
  }
  finder.Close();
  return found;
}

}  // namespace ui
