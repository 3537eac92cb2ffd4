// The close sequence while OPC clients are connected, and the auto-exit after a start by COM.
#include "ui/core/frame_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives the same answer to every prompt and keeps the prompts in order, so a test can check their
// number, text, buttons and icon.
struct ScriptedPrompts : mfc::PromptService {
  mfc::PromptAnswer answer = mfc::PromptAnswer::kYes;
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    return answer;
  }
};

}  // namespace

// With no clients the sequence goes straight to saving and never stops the server itself. With
// clients, Yes is needed before saving, and a successful save before stopping, so stopServer comes
// last. The icon follows the source: exclamation for the exit command, stop for the close box.
TEST(FrameRules, CloseAsksWhileClientsAreConnectedAndStopsTheServerOnlyWhenCertain) {
  using S = ui::CloseSource;
  using A = mfc::PromptAnswer;
  struct Case {
    S source;
    long clients;
    A answer;
    bool saveOk;
    bool asked;
    mfc::PromptIcon icon;
    bool closes, stopped;
    const char *order;
  };
  const Case cases[] = {
      {S::kExitCommand, 0, A::kYes, true, false, {}, true, false, "save"},
      {S::kCloseBox, 0, A::kYes, false, false, {}, false, false, "save"},
      {S::kExitCommand, 2, A::kNo, true, true, mfc::PromptIcon::kExclamation, false, false, "ask"},
      {S::kCloseBox, 1, A::kNo, true, true, mfc::PromptIcon::kStop, false, false, "ask"},
      {S::kExitCommand, 1, A::kYes, true, true, mfc::PromptIcon::kExclamation, true, true,
       "ask,save,stop"},
      {S::kCloseBox, 3, A::kYes, true, true, mfc::PromptIcon::kStop, true, true, "ask,save,stop"},
      // The user says Yes, then cancels the save prompt: the server keeps running.
      {S::kExitCommand, 1, A::kYes, false, true, mfc::PromptIcon::kExclamation, false, false,
       "ask,save"},
  };
  for (const Case &c : cases) {
    ScriptedPrompts prompts;
    prompts.answer = c.answer;
    std::string order;
    // Joins the steps with commas and puts none before the first, giving strings such as
    // "ask,save,stop".
    auto note = [&](const char *s) { order += order.empty() ? s : std::string(",") + s; };
    ui::CloseHooks h;
    h.liveComObjects = [&] { return c.clients; };
    h.prompts = &prompts;
    h.saveModified = [&] {
      note("save");
      return c.saveOk;
    };
    h.stopServer = [&] { note("stop"); };
    // Wraps the scripted prompts so that the question enters the same order string as saving and
    // stopping; the prompt itself is still recorded and answered by the inner object.
    struct Asker : mfc::PromptService {
      ScriptedPrompts *inner;
      std::function<void()> note;
      mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
        note();
        return inner->Ask(p);
      }
    } asker;
    asker.inner = &prompts;
    asker.note = [&] { note("ask"); };
    // Replaces the plain prompts set above. Without this the sequence would still get its answer,
    // but "ask" would be missing from the order.
    h.prompts = &asker;
    SCOPED_TRACE(testing::Message()
                 << int(c.source) << " " << c.clients << " " << int(c.answer) << " " << c.saveOk);
    EXPECT_EQ(ui::RunCloseSequence(c.source, h), c.closes);
    EXPECT_EQ(order, c.order);
    // An ASSERT, because asked[0] is read below and must exist.
    ASSERT_EQ(prompts.asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(prompts.asked[0].text,
                "OPC Clients are currently connected to this server, Exit anyway?");
      EXPECT_EQ(prompts.asked[0].caption, "QUOVIN_VTA DA Server");
      EXPECT_EQ(prompts.asked[0].buttons, mfc::PromptButtons::kYesNo);
      EXPECT_EQ(prompts.asked[0].icon, c.icon);
    }
  }
}

// All four conditions have to hold at once: armed, no live objects, no modal dialog and no worker.
// The second row is the one that exits, and each other row changes a single condition of it, so a
// condition dropped from the rule fails its own row.
TEST(FrameRules, AutoExitWaitsForRegistrationForTheLastClientAndForOpenDialogs) {
  struct Case {
    bool armed;
    long live;
    bool modal, worker, exits;
  };
  const Case cases[] = {
      {false, 0, false, false, false},  // the class object is not registered yet
      {true, 0, false, false, true},   {true, 1, false, false, false},
      {true, 0, true, false, false},   {true, 0, false, true, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ui::AutoExitDue({c.armed, c.live, c.modal, c.worker}), c.exits)
        << c.armed << c.live << c.modal << c.worker;
}
