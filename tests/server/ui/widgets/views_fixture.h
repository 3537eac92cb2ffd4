// A document with both views side by side on a shown window, the context they share and a
// scripted prompt service; helpers that build trees and tags.
#pragma once
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QWidget>
#include <memory>

#include "mfc/command.h"
#include "mfc/dispatch.h"
#include "platform/mfcqt/qt_app.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "ui/widgets/tag_list_view.h"
#include "ui/widgets/tree_view.h"
#include "ui/widgets/window_context.h"

namespace viewstest {

// Stores every question and answers OK at once, so a test can check what was asked and no dialog
// waits for a user.
struct ScriptedPrompts : mfc::PromptService {
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    return mfc::PromptAnswer::kOk;
  }
};

// Fills in the device first and takes g_configTreeLock just for linking it at the end of the
// parent's groups. No hint is sent, so a view that already exists learns of the node when the
// caller runs UpdateAllViews.
inline ODevice *AddDevice(OTagGroup *parent, const std::string &name,
                          DeviceKind kind = DeviceKindModbus, const char *module = "") {
  auto *d = new ODevice;
  d->m_name = name;
  d->m_pParams->m_kind = kind;
  d->m_pParams->m_moduleName = module;
  CLockGuard lock(g_configTreeLock);
  d->m_parent = parent;
  parent->m_groups.push_back(d);
  return d;
}

inline OTagGroup *AddGroup(OTagGroup *parent, const std::string &name) {
  auto *g = new OTagGroup;
  g->m_name = name;
  CLockGuard lock(g_configTreeLock);
  g->m_parent = parent;
  parent->m_groups.push_back(g);
  return g;
}

// The tag goes in through AddTagSorted, so its place does not follow the call order: adding b, a,
// c gives rows a, b, c.
inline ORS485Tag *AddTag(OTagGroup *g, const std::string &name, int command = kCmdAnalogInput,
                         LONG channel = 0) {
  auto *t = new ORS485Tag;
  t->m_name = name;
  t->m_commandIndex = command;
  t->m_commandName = std::string(CommandName(command));
  t->m_kind = TagKindIoModule;
  t->m_channel = channel;
  CLockGuard lock(g_configTreeLock);
  g->AddTagSorted(t);
  return t;
}

inline std::vector<std::string> TagNames(const OTagGroup *g) {
  std::vector<std::string> n;
  for (auto *t : g->m_tags) n.push_back(t->m_name);
  return n;
}

// Both views on one shown window over doc; build the tree before SetUpViews.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { doc.OnNewDocument(); }
  void TearDown() override {
    host.reset();  // the views leave the document before it goes
  }
  // The context is filled before the views are built, because both constructors take it. A null
  // dispatcher selects the direct one.
  void SetUpViews(mfc::Dispatcher *dispatcher = nullptr) {
    ctx.doc = &doc;
    ctx.prompts = &prompts;
    ctx.dispatcher = dispatcher ? dispatcher : &direct;
    host = std::make_unique<QWidget>();
    ctx.window = host.get();
    auto *layout = new QHBoxLayout(host.get());
    tree = new ui::DeviceTreeView(ctx, host.get());
    list = new ui::TagListView(ctx, host.get());
    layout->addWidget(tree);
    layout->addWidget(list);
    host->resize(900, 500);
    host->show();
    // The lambda is asked again for later commands, so a test can flip focusList after set-up to
    // redirect them. docTarget comes after the view's target.
    router = std::make_unique<mfc::CommandRouter>(
        [this]() -> mfc::CommandTarget * { return focusList ? &list->Target() : &tree->Target(); },
        std::vector<mfc::CommandTarget *>{&docTarget});
    tree->SetCommandRouter(router.get());
    list->SetCommandRouter(router.get());
  }
  // Returns viewport coordinates, as the mouse helpers need. A node without an item records a
  // failure and gives a null point.
  QPoint Center(OTagGroup *node) {
    QTreeWidgetItem *item = tree->ItemOf(node);
    EXPECT_NE(item, nullptr);
    return item ? tree->visualItemRect(item).center() : QPoint();
  }

  CDoc doc;
  mfc::DirectDispatcher direct;
  ScriptedPrompts prompts;
  ui::WindowContext ctx;
  mfc::CommandTarget docTarget;
  // Parent of both views: resetting it deletes them, and tree and list then dangle.
  std::unique_ptr<QWidget> host;
  ui::DeviceTreeView *tree = nullptr;
  ui::TagListView *list = nullptr;
  bool focusList = false;
  std::unique_ptr<mfc::CommandRouter> router;
};

}  // namespace viewstest
