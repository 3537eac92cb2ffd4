// Commands of a window: ids mapped to actions, update handlers that enable, check and
// retitle them, and routing from the focused view outwards.
//
// A CommandTarget (a view, a document, a frame, the application) maps command ids to a
// handler and an optional update handler. A CommandRouter asks its targets in order (the view
// that has the focus first, then the fixed targets given at construction) and the first target
// that maps the id decides: its update handler says whether the command is enabled (no update
// handler: enabled); a command that no target maps is disabled. Invoke checks the state again
// just before it runs the handler, so a handler never runs for a command that became disabled
// since the menu or toolbar was last refreshed, and handlers repeat no checks. Toolkit-free:
// the Qt layer (mfcqt/commands.h) refreshes menus and toolbars from QueryState on a timer and
// before a menu opens.
//
// Single-threaded: targets, the router and every handler belong to the window thread.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mfc {

using CommandId = unsigned;

// What an update handler says about one command.
struct CommandState {
  bool handled = false;  // some target maps the command
  bool enabled = false;
  bool checked = false;
  std::optional<std::string> text;  // a new menu text, when the handler gives one
};

// The interface an update handler fills (the class library's CCmdUI).
class CCmdUI {
 public:
  explicit CCmdUI(CommandId id) : m_id(id) {}
  CommandId Id() const { return m_id; }
  void Enable(bool on = true) { m_state.enabled = on; }
  void SetCheck(bool on = true) { m_state.checked = on; }
  void SetText(std::string text) { m_state.text = std::move(text); }
  const CommandState &State() const { return m_state; }

 private:
  friend class CommandTarget;
  CommandId m_id;
  CommandState m_state;
};

// One object's command map.
class CommandTarget {
 public:
  using Handler = std::function<void()>;
  using UpdateHandler = std::function<void(CCmdUI &)>;

  virtual ~CommandTarget() = default;

  // Maps id (or every id of [first, last]) to handler; update may be empty (always enabled).
  // A second mapping of an id replaces the first.
  void OnCommand(CommandId id, Handler handler, UpdateHandler update = {});
  void OnCommandRange(CommandId first, CommandId last, std::function<void(CommandId)> handler,
                      UpdateHandler update = {});
  bool Maps(CommandId id) const;
  // Fills ui from the update handler of id; false when this target does not map id.
  bool Update(CCmdUI &ui) const;
  // Runs the handler of id; false when this target does not map id.
  bool Run(CommandId id) const;

 private:
  struct Entry {
    std::function<void(CommandId)> handler;
    UpdateHandler update;
  };
  const Entry *Find(CommandId id) const;
  std::map<CommandId, Entry> m_single;
  struct Range {
    CommandId first, last;
    Entry entry;
  };
  std::vector<Range> m_ranges;
};

// Routes commands through the focused view and then the fixed targets.
class CommandRouter {
 public:
  // focused gives the target that has the focus now (may return null); fixed are asked
  // after it in order (document, frame, application). The router does not own them.
  CommandRouter(std::function<CommandTarget *()> focused, std::vector<CommandTarget *> fixed);

  // The state of id now, from the first target that maps it.
  CommandState QueryState(CommandId id) const;
  // Checks the state again and runs the handler only when the command is enabled. True when
  // the handler ran.
  bool Invoke(CommandId id) const;

 private:
  CommandTarget *Route(CommandId id) const;
  std::function<CommandTarget *()> m_focused;
  std::vector<CommandTarget *> m_fixed;
};

}  // namespace mfc
