// Command maps and routing (see mfc/command.h).
#include "mfc/command.h"

namespace mfc {

void CommandTarget::OnCommand(CommandId id, Handler handler, UpdateHandler update) {
  // A second call for the same id replaces the first. The wrapper drops the id so that single and
  // range commands share one Entry form.
  m_single[id] = Entry{[h = std::move(handler)](CommandId) { h(); }, std::move(update)};
}

void CommandTarget::OnCommandRange(CommandId first, CommandId last,
                                   std::function<void(CommandId)> handler, UpdateHandler update) {
  m_ranges.push_back(Range{first, last, Entry{std::move(handler), std::move(update)}});
}

// A single mapping beats any range; among overlapping ranges the one added first wins, and both
// ends belong to the range.
const CommandTarget::Entry *CommandTarget::Find(CommandId id) const {
  auto it = m_single.find(id);
  if (it != m_single.end()) return &it->second;
  for (const Range &r : m_ranges)
    if (id >= r.first && id <= r.last) return &r.entry;
  return nullptr;
}

bool CommandTarget::Maps(CommandId id) const { return Find(id) != nullptr; }

bool CommandTarget::Update(CCmdUI &ui) const {
  const Entry *e = Find(ui.Id());
  if (!e) return false;
  ui.m_state = CommandState{};
  ui.m_state.handled = true;
  ui.m_state.enabled = true;
  if (e->update) e->update(ui);
  // Set again because the update handler may have overwritten the state; a mapped command counts
  // as handled whatever it did.
  ui.m_state.handled = true;
  return true;
}

bool CommandTarget::Run(CommandId id) const {
  const Entry *e = Find(id);
  if (!e) return false;
  // A mapped command without a handler still returns true.
  if (e->handler) e->handler(id);
  return true;
}

CommandRouter::CommandRouter(std::function<CommandTarget *()> focused,
                             std::vector<CommandTarget *> fixed)
    : m_focused(std::move(focused)), m_fixed(std::move(fixed)) {}

// The focused target is asked for anew at each call and comes before the fixed ones, which are
// tried in order.
CommandTarget *CommandRouter::Route(CommandId id) const {
  if (m_focused) {
    if (CommandTarget *t = m_focused(); t && t->Maps(id)) return t;
  }
  for (CommandTarget *t : m_fixed)
    if (t && t->Maps(id)) return t;
  return nullptr;
}

CommandState CommandRouter::QueryState(CommandId id) const {
  CommandTarget *t = Route(id);
  if (!t) return CommandState{};
  CCmdUI ui(id);
  t->Update(ui);
  return ui.State();
}

// The state is queried again just before running, so a disabled command does not run, and the
// target that was asked is the one that runs it.
bool CommandRouter::Invoke(CommandId id) const {
  CommandTarget *t = Route(id);
  if (!t) return false;
  CCmdUI ui(id);
  t->Update(ui);
  if (!ui.State().enabled) return false;
  return t->Run(id);
}

}  // namespace mfc
