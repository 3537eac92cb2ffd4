// The document core: New, Open and delete with their view hints, item-ID lookup, sorted
// inserts and lookups from other threads while a file is opened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/tagdb/document/tdb_golden.h"
#include "support/file_util.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/modbus/oport.h"

namespace {

struct RecordingView : IDocView {
  struct Call {
    int hint;
    OTagGroup *node;
    ORS485Tag *tag;
  };
  std::vector<Call> calls;
  std::vector<int> hints() const {
    std::vector<int> h;
    for (auto &c : calls) h.push_back(c.hint);
    return h;
  }
  void OnUpdate(CDoc *, int hint, OTagGroup *node, ORS485Tag *tag) override {
    calls.push_back({hint, node, tag});
  }
};

ODevice *AddDevice(OTagGroup &parent, const std::string &name, const std::string &module = "3493") {
  auto *d = new ODevice;
  d->m_name = name;
  d->m_pParams->m_moduleName = module;
  d->m_parent = &parent;
  parent.m_groups.push_back(d);
  return d;
}

OTagGroup *AddGroup(OTagGroup &parent, const std::string &name) {
  auto *g = new OTagGroup;
  g->m_name = name;
  g->m_parent = &parent;
  parent.m_groups.push_back(g);
  return g;
}

ORS485Tag *AddTag(OTagGroup &g, const std::string &name) {
  auto *t = new ORS485Tag;
  t->m_name = name;
  g.AddTagSorted(t);
  return t;
}

struct DocumentCore : ::testing::Test {
  testenv::ScopedRegistry registry;
  testenv::TempDir dir;
  std::string message;
  RecordingView view;
  CDoc doc;
  DocumentCore() {
    doc.SetMessageSink([this](const std::string &m) { message = m; });
    doc.AddView(&view);
  }
  ~DocumentCore() override { g_moduleLockCount = 0; }
};

TEST_F(DocumentCore, ConstructionSetsTheGlobalPointerAndTheDefaults) {
  EXPECT_EQ(g_pDocument, &doc);
  EXPECT_TRUE(doc.m_ports.empty());
  EXPECT_EQ(doc.m_root.m_name, "Group");
  EXPECT_EQ(doc.m_deviceCounter, 1);
  EXPECT_EQ(doc.m_nextTagId, 0);
  doc.SetTitle("anything");
  EXPECT_EQ(doc.GetTitle(), "QUOVIN_VTA DA Server (Ver 1.16)");
  {
    CDoc second;
    EXPECT_EQ(g_pDocument, &second);
  }
  EXPECT_EQ(g_pDocument, nullptr);
}

TEST_F(DocumentCore, NewSendsClearedAndMakes255Ports) {
  AddDevice(doc.m_root, "D");
  doc.m_deviceCounter = 5;
  ASSERT_TRUE(doc.OnNewDocument());
  EXPECT_EQ(view.hints(), std::vector<int>{kHintCleared});
  ASSERT_EQ(doc.m_ports.size(), 255u);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(doc.m_ports[i]->m_name, "COM" + std::to_string(i + 1));
  EXPECT_TRUE(doc.m_root.m_groups.empty());
  EXPECT_EQ(doc.m_deviceCounter, 1);
  EXPECT_FALSE(doc.IsModified());
}

TEST_F(DocumentCore, NewAndOpenAreRefusedWhileClientsAreConnected) {
  ASSERT_TRUE(doc.OnNewDocument());
  ODevice *d = AddDevice(doc.m_root, "D");
  view.calls.clear();
  g_moduleLockCount = 1;
  EXPECT_FALSE(doc.OnNewDocument());
  EXPECT_EQ(message, "Cannot change files while OPC Clients are connected to this server.");
  message.clear();
  EXPECT_FALSE(doc.OnOpenDocument(dir.file("x.tdb").c_str()));
  EXPECT_EQ(message, "Cannot change files while OPC Clients are connected to this server.");
  EXPECT_TRUE(view.calls.empty());
  ASSERT_EQ(doc.m_root.m_groups.size(), 1u);
  EXPECT_EQ(doc.m_root.m_groups.front(), d);
  EXPECT_EQ(doc.m_ports.size(), 255u);
}

TEST_F(DocumentCore, OpenSendsClearedThenRebuildAndSelectsTheFirstDevice) {
  ASSERT_TRUE(doc.OnNewDocument());
  AddDevice(doc.m_root, "A");
  AddDevice(doc.m_root, "B");
  std::string path = dir.file("two.tdb");
  ASSERT_TRUE(doc.OnSaveDocument(path.c_str()));
  view.calls.clear();
  ASSERT_TRUE(doc.OnOpenDocument(path.c_str())) << message;
  EXPECT_EQ(view.hints(), (std::vector<int>{kHintCleared, kHintRebuild}));
  ASSERT_EQ(doc.m_root.m_groups.size(), 2u);
  EXPECT_EQ(doc.m_pSelection, doc.m_root.m_groups.front());
  EXPECT_EQ(doc.m_pSelection->m_name, "A");
  EXPECT_EQ(doc.GetPathName(), path);
}

TEST_F(DocumentCore, FailedOpenLeavesANewDocumentAndNamesTheFile) {
  ASSERT_TRUE(doc.OnNewDocument());
  AddDevice(doc.m_root, "A");
  std::string good = dir.file("good.tdb");
  ASSERT_TRUE(doc.OnSaveDocument(good.c_str()));
  std::string bytes = testenv::ReadFile(good);
  std::string bad = dir.file("bad.tdb");
  testenv::WriteFile(bad, bytes.substr(0, bytes.size() - 3));
  ASSERT_TRUE(doc.OnOpenDocument(good.c_str()));
  view.calls.clear();
  EXPECT_FALSE(doc.OnOpenDocument(bad.c_str()));
  EXPECT_NE(message.find(bad), std::string::npos) << message;
  EXPECT_EQ(view.hints(), (std::vector<int>{kHintCleared, kHintRebuild}));
  EXPECT_TRUE(doc.m_root.m_groups.empty());
  EXPECT_EQ(doc.m_ports.size(), 255u);
  EXPECT_EQ(doc.m_pSelection, nullptr);
  EXPECT_TRUE(doc.GetPathName().empty());
  // A file that does not exist fails the same way.
  message.clear();
  EXPECT_FALSE(doc.OnOpenDocument(dir.file("none.tdb").c_str()));
  EXPECT_NE(message.find("none.tdb"), std::string::npos);
  EXPECT_EQ(doc.m_ports.size(), 255u);
}

TEST_F(DocumentCore, DeleteSelectionMovesTheSelectionAndSendsRebuild) {
  ASSERT_TRUE(doc.OnNewDocument());
  ODevice *a = AddDevice(doc.m_root, "A");
  ODevice *b = AddDevice(doc.m_root, "B");
  ODevice *c = AddDevice(doc.m_root, "C");
  view.calls.clear();
  doc.m_pSelection = c;
  doc.DeleteSelection();
  EXPECT_EQ(doc.m_pSelection, b);
  EXPECT_EQ(view.hints(), std::vector<int>{kHintRebuild});
  EXPECT_TRUE(doc.IsModified());
  doc.m_pSelection = a;
  doc.DeleteSelection();
  EXPECT_EQ(doc.m_pSelection, nullptr);
  ASSERT_EQ(doc.m_root.m_groups.size(), 1u);
  EXPECT_EQ(doc.m_root.m_groups.front(), b);
  // A group: removed, selection null.
  OTagGroup *g = AddGroup(*b, "G");
  AddTag(*g, "T");
  doc.m_pSelection = g;
  doc.DeleteSelection();
  EXPECT_EQ(doc.m_pSelection, nullptr);
  EXPECT_TRUE(b->m_groups.empty());
  // Null selection: nothing, no hint.
  view.calls.clear();
  doc.DeleteSelection();
  EXPECT_TRUE(view.calls.empty());
}

TEST_F(DocumentCore, DeleteSelectionRefusesWhileAnythingBelowIsReferenced) {
  ASSERT_TRUE(doc.OnNewDocument());
  ODevice *ctl = AddDevice(doc.m_root, "C", "5294");
  ODevice *mod = AddDevice(*ctl, "M");
  OTagGroup *g = AddGroup(*mod, "G");
  ORS485Tag *t = AddTag(*g, "T");
  t->AddRef();  // counts stop at the module: the controller's own count stays 0
  EXPECT_EQ(ctl->m_refCount, 0);
  view.calls.clear();
  for (OTagGroup *sel : {static_cast<OTagGroup *>(ctl), static_cast<OTagGroup *>(mod), g}) {
    doc.m_pSelection = sel;
    doc.DeleteSelection();
    EXPECT_EQ(doc.m_pSelection, sel);
  }
  EXPECT_TRUE(view.calls.empty());
  EXPECT_EQ(doc.m_root.m_groups.size(), 1u);
  doc.m_monitorOn = 1;  // the Monitor running blocks it too
  t->Release();
  doc.m_pSelection = ctl;
  doc.DeleteSelection();
  EXPECT_EQ(doc.m_root.m_groups.size(), 1u);
  doc.m_monitorOn = 0;
  doc.DeleteSelection();
  EXPECT_TRUE(doc.m_root.m_groups.empty());
}

TEST_F(DocumentCore, NewAndOpenRefuseWhileATagIsReferenced) {
  ASSERT_TRUE(doc.OnNewDocument());
  ODevice *d = AddDevice(doc.m_root, "D");
  std::string path = dir.file("d.tdb");
  ASSERT_TRUE(doc.OnSaveDocument(path.c_str()));
  ORS485Tag *t = doc.FindTagByItemId("D.Gone");  // a transient tag whose parent is D
  ASSERT_NE(t, nullptr);
  view.calls.clear();
  EXPECT_FALSE(doc.OnNewDocument());
  EXPECT_EQ(message, CDoc::kClientsConnectedText);
  EXPECT_FALSE(doc.OnOpenDocument(path.c_str()));
  EXPECT_TRUE(view.calls.empty());
  ASSERT_EQ(doc.m_root.m_groups.size(), 1u);
  EXPECT_EQ(doc.m_root.m_groups.front(), d);
  t->Release();
  EXPECT_TRUE(doc.OnOpenDocument(path.c_str()));
}

TEST_F(DocumentCore, DeletingAMirroredDeviceTakesItsTagsOutOfTheStationList) {
  ASSERT_TRUE(doc.OnNewDocument());
  ODevice *station = AddDevice(doc.m_root, "R");
  ODevice *mirror = AddDevice(*station, "S");
  ORS485Tag *m = AddTag(*mirror, "M");
  station->m_pParams->m_mirroredTags.push_back(m);
  doc.m_pSelection = mirror;
  doc.DeleteSelection();
  EXPECT_TRUE(station->m_pParams->m_mirroredTags.empty());
  std::string path = dir.file("r.tdb");
  EXPECT_TRUE(doc.OnSaveDocument(path.c_str()));  // no dangling tag is written
  EXPECT_TRUE(doc.OnOpenDocument(path.c_str())) << message;
}

struct Lookup {
  const char *id;
  const char *wantTag;     // null: no tag
  const char *wantParent;  // the name of the tag's parent
  bool transient;
};

TEST_F(DocumentCore, FindTagByItemIdTable) {
  ASSERT_TRUE(doc.OnNewDocument());
  ODevice *d = AddDevice(doc.m_root, "Dev");
  AddTag(*d, "Temp");
  OTagGroup *g = AddGroup(*d, "Grp");
  AddTag(*g, "Level");
  ODevice *c1 = AddDevice(doc.m_root, "C", "5294");
  AddDevice(*c1, "X");
  ODevice *c2 = AddDevice(doc.m_root, "c", "5500");
  ODevice *m = AddDevice(*c2, "M");
  AddTag(*m, "T");
  OTagGroup *plain = AddGroup(*c2, "G");  // a plain group in a controller's module place
  AddTag(*plain, "U");
  const Lookup cases[] = {
      {"Dev.Temp", "Temp", "Dev", false},
      {"dEV.tEMP", "Temp", "Dev", false},
      {"Dev.Grp.Level", "Level", "Grp", false},
      {"DEV.GRP.LEVEL", "Level", "Grp", false},
      {"Dev.Nope", "Nope", "Dev", true},
      {"Dev.Grp.Nope", "Nope", "Grp", true},
      {"Dev.NoGroup.T", "NoGroup.T", "Dev", true},
      {"C.M.T", "T", "M", false},  // the second controller C has the module
      {"c.m.t", "T", "M", false},
      {"C.M.New", "New", "M", true},
      {"C.G.U", "U", "G", false},  // the device is the controller that holds G
      {"C.G.New", "New", "G", true},
      {"C.T", nullptr, nullptr, false},    // a controller needs a module component
      {"C.Q.T", nullptr, nullptr, false},  // no module Q under either C
      {"Dev", nullptr, nullptr, false},
      {".Dev.Temp", nullptr, nullptr, false},
      {"X.T", nullptr, nullptr, false},
      {"Dev..Temp", nullptr, nullptr, false},
      {"Dev.Temp.", nullptr, nullptr, false},
      {"Dev.", nullptr, nullptr, false},
      {"C..T", nullptr, nullptr, false},
      {"", nullptr, nullptr, false},
  };
  for (const auto &c : cases) {
    ODevice *out = nullptr;
    ORS485Tag *t = doc.FindTagByItemId(c.id, &out);
    if (!c.wantTag) {
      EXPECT_EQ(t, nullptr) << c.id;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.id;
    EXPECT_EQ(t->m_name, c.wantTag) << c.id;
    ASSERT_NE(t->m_parent, nullptr) << c.id;
    EXPECT_EQ(t->m_parent->m_name, c.wantParent) << c.id;
    EXPECT_EQ(dynamic_cast<OTransientTag *>(t) != nullptr, c.transient) << c.id;
    // Handed out referenced: the caller's Release gives it back.
    EXPECT_EQ(t->m_refCount, 1) << c.id;
    ASSERT_NE(out, nullptr) << c.id;
    EXPECT_EQ(out, t->m_parent->GetDevice()) << c.id;
    if (!c.transient) {
      EXPECT_EQ(out->m_refCount, 1) << c.id;
    }
    ODevice *dev = out;
    t->Release();  // a transient tag deletes itself here
    EXPECT_EQ(dev->m_refCount, 0) << c.id;
  }
}

TEST_F(DocumentCore, InsertByNameAndScanListOrder) {
  OTagGroup g;
  for (const char *n : {"b", "D", "a", "C"}) {
    auto *t = new ORS485Tag;
    t->m_name = n;
    t->m_parent = &g;
    CDoc::InsertByName(t, g.m_tags);
  }
  std::vector<std::string> names;
  for (auto *t : g.m_tags) names.push_back(t->m_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "C", "D"}));
  // Kind-0 tags by area, then address (unsigned).
  struct A {
    int area;
    int address;
  };
  std::vector<std::unique_ptr<ORS485Tag>> own;
  OTagList scan;
  for (A a : {A{3, 5}, A{2, 9}, A{3, 1}, A{3, 0xFFFF}, A{3, 0x8000}}) {
    own.emplace_back(new ORS485Tag);
    own.back()->m_kind = TagKindModbus;
    own.back()->m_area = ModbusArea(a.area);
    own.back()->m_address = WORD(a.address);
    CDoc::InsertIntoScanList(own.back().get(), scan);
  }
  std::vector<std::pair<int, int>> order;
  for (auto *t : scan) order.emplace_back(t->m_area, t->m_address);
  EXPECT_EQ(order,
            (std::vector<std::pair<int, int>>{{2, 9}, {3, 1}, {3, 5}, {3, 0x8000}, {3, 0xFFFF}}));
  // Kind-1 tags by command name, case-sensitively, before equal names; other kinds appended;
  // no duplicate check.
  OTagList cmd;
  std::vector<std::unique_ptr<ORS485Tag>> own2;
  auto add = [&](const char *name, TagKind kind) {
    own2.emplace_back(new ORS485Tag);
    own2.back()->m_commandName = name;
    own2.back()->m_kind = kind;
    CDoc::InsertIntoScanList(own2.back().get(), cmd);
    return own2.back().get();
  };
  ORS485Tag *counter = add("Counter", TagKindIoModule);
  add("Analog Input", TagKindIoModule);
  ORS485Tag *mirrored = add("AAA", TagKindMirrored2);
  add("analog input", TagKindIoModule);
  ORS485Tag *counter2 = add("Counter", TagKindIoModule);
  CDoc::InsertIntoScanList(counter, cmd);
  std::vector<ORS485Tag *> seq(cmd.begin(), cmd.end());
  ASSERT_EQ(seq.size(), 6u);
  EXPECT_EQ(seq[0]->m_commandName, "Analog Input");
  EXPECT_EQ(seq[1], counter);
  EXPECT_EQ(seq[2], counter2);
  EXPECT_EQ(seq[3], counter);
  EXPECT_EQ(seq[4], mirrored);
  EXPECT_EQ(seq[5]->m_commandName, "analog input");
}

// OPC lookups on other threads while the window thread opens files: each lookup sees either
// no tree or a whole one. Run under ThreadSanitizer as well.
TEST_F(DocumentCore, LookupsOnOtherThreadsWhileOpenRuns) {
  ASSERT_TRUE(doc.OnNewDocument());
  for (int i = 0; i < 20; ++i) {
    ODevice *d = AddDevice(doc.m_root, "D" + std::to_string(i));
    for (int t = 0; t < 20; ++t) AddTag(*d, "T" + std::to_string(t));
  }
  std::string path = dir.file("big.tdb");
  ASSERT_TRUE(doc.OnSaveDocument(path.c_str()));
  doc.RemoveView(&view);
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, configured{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      while (!stop) {
        std::string id = "D" + std::to_string(r * 7 % 20) + ".T" + std::to_string(r * 3 % 20);
        if (ORS485Tag *t = doc.FindTagByItemId(id.c_str())) {
          ++found;
          if (!dynamic_cast<OTransientTag *>(t)) ++configured;
          t->Release();
        }
        std::this_thread::yield();
      }
    });
  // An Open that finds a tag still referenced by a reader is refused and changes nothing.
  // Bounded by time, not by a count of tries: a loaded machine refuses many more of them.
  int opened = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (opened < 10 && std::chrono::steady_clock::now() < giveUp) {
    message.clear();
    if (doc.OnOpenDocument(path.c_str()))
      ++opened;
    else
      ASSERT_EQ(message, CDoc::kClientsConnectedText);
  }
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(opened, 10);
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(found.load(), configured.load());  // a device found always came with its tags
  EXPECT_EQ(doc.m_root.m_groups.size(), 20u);
}

}  // namespace

// A group is deleted as soon as the last reference below it is let go, while the thread that
// let go is still walking up through it: the release must not touch the group after its own
// count fell (a freed group would be read; ThreadSanitizer and AddressSanitizer see it).
TEST_F(DocumentCore, DeleteRacesWithAReleaseOnAnotherThread) {
  ASSERT_TRUE(doc.OnNewDocument());
  doc.RemoveView(&view);
  for (int round = 0; round < 20; ++round) {
    ODevice *d = AddDevice(doc.m_root, "D");
    OTagGroup *g = AddGroup(*d, "G");
    AddTag(*g, "T");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) {
        if (ORS485Tag *t = doc.FindTagByItemId("D.G.T")) t->Release();
      }
    });
    bool deleted = false;
    for (int i = 0; i < 100000 && !deleted; ++i) {
      doc.m_pSelection = g;
      doc.DeleteSelection();
      deleted = d->m_groups.empty();
    }
    stop = true;
    reader.join();
    EXPECT_TRUE(deleted);
    doc.m_pSelection = d;
    doc.DeleteSelection();
    ASSERT_TRUE(doc.m_root.m_groups.empty());
  }
}

// Every tag's item ID, made from its parent's full name, is found again by the lookup: also for
// modules under a controller whose own codes are outside the backplane family.
TEST_F(DocumentCore, FullNamesUnderAControllerResolve) {
  ASSERT_TRUE(doc.OnNewDocument());
  ODevice *ctl = AddDevice(doc.m_root, "C5294", "5294");
  std::vector<ORS485Tag *> tags;
  for (const char *module : {"5493", "M3477", "3493", "5KE2"}) {
    ODevice *m = AddDevice(*ctl, std::string("Mod") + module, module);
    tags.push_back(AddTag(*AddGroup(*m, "G"), "T"));
    tags.push_back(AddTag(*m, "U"));
  }
  tags.push_back(AddTag(*AddDevice(doc.m_root, "Top", "M3477"), "V"));
  for (ORS485Tag *t : tags) {
    const std::string id = t->m_parent->GetFullName() + t->m_name;
    ORS485Tag *found = doc.FindTagByItemId(id.c_str());
    EXPECT_EQ(found, t) << id;
    if (found) found->Release();
  }
}
