// Command maps and routing: the focused view first, then the fixed targets; no handler means
// disabled; Invoke checks the update handler again.
#include "mfc/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mfc::CCmdUI;
using mfc::CommandRouter;
using mfc::CommandTarget;

namespace {

// The handlers and the router keep pointers into this object, so a Fixture must stay where it was
// built and must not be copied or moved.
struct Fixture {
  CommandTarget view, doc, frame;
  CommandTarget *focused = &view;
  std::vector<std::string> ran;
  bool docEnabled = true;
  // Declared after the targets and the focus it uses. The focus is read through the lambda on each
  // call, so a test can change it after construction.
  CommandRouter router{[this] { return focused; }, {&doc, &frame}};

  Fixture() {
    view.OnCommand(10, [this] { ran.push_back("view10"); });
    // Command 10 is mapped by the view as well, so the order of the targets decides which handler
    // runs.
    doc.OnCommand(10, [this] { ran.push_back("doc10"); });
    doc.OnCommand(
        20, [this] { ran.push_back("doc20"); }, [this](CCmdUI &ui) { ui.Enable(docEnabled); });
    frame.OnCommand(
        30, [this] { ran.push_back("frame30"); },
        [](CCmdUI &ui) {
          ui.SetCheck(true);
          ui.SetText("Checked");
        });
    // Both ends belong to the range: 115 is the last id mapped and 116 is the first one outside.
    frame.OnCommandRange(100, 115,
                         [this](mfc::CommandId id) { ran.push_back("mru" + std::to_string(id)); });
  }
};

}  // namespace

TEST(CommandRouter, RoutesToTheFirstTargetThatMapsTheCommand) {
  struct Case {
    const char *name;
    bool viewFocused;
    mfc::CommandId id;
    bool enabled;
    const char *runs;  // "" when nothing may run
  };
  const Case cases[] = {
      {"focused view wins over the document", true, 10, true, "view10"},
      {"without the view the document handles it", false, 10, true, "doc10"},
      {"update handler enables", true, 20, true, "doc20"},
      {"frame handler with no enable call stays enabled", true, 30, true, "frame30"},
      {"a range maps every id in it", true, 107, true, "mru107"},
      {"no handler anywhere: disabled", true, 40, false, ""},
      {"past the range: disabled", true, 116, false, ""},
  };
  for (const Case &c : cases) {
    Fixture f;
    // A null focus is allowed, and the search then starts at the document.
    f.focused = c.viewFocused ? &f.view : nullptr;
    EXPECT_EQ(f.router.QueryState(c.id).enabled, c.enabled) << c.name;
    // Invoke reports whether a handler ran. The comparison with a list of one entry also catches a
    // command that runs in two targets.
    EXPECT_EQ(f.router.Invoke(c.id), c.enabled) << c.name;
    if (*c.runs)
      EXPECT_EQ(f.ran, std::vector<std::string>{c.runs}) << c.name;
    else
      EXPECT_TRUE(f.ran.empty()) << c.name;
  }
}

TEST(CommandRouter, InvokeChecksTheUpdateHandlerAgainBeforeRunning) {
  Fixture f;
  EXPECT_TRUE(f.router.QueryState(20).enabled);  // the menu was drawn enabled
  f.docEnabled = false;                          // then the state changed
  EXPECT_FALSE(f.router.Invoke(20));
  EXPECT_TRUE(f.ran.empty());
  // The command is still handled although disabled, which tells it apart from a command that no
  // target maps.
  EXPECT_TRUE(f.router.QueryState(20).handled);
  EXPECT_FALSE(f.router.QueryState(20).enabled);
}

TEST(CommandRouter, UpdateHandlersSetCheckAndText) {
  Fixture f;
  mfc::CommandState s = f.router.QueryState(30);
  EXPECT_TRUE(s.checked);
  ASSERT_TRUE(s.text.has_value());
  EXPECT_EQ(*s.text, "Checked");
  // Command 10 has no update handler, so its state keeps the defaults: no check and no text.
  EXPECT_FALSE(f.router.QueryState(10).checked);
  EXPECT_FALSE(f.router.QueryState(10).text.has_value());
}
