/*
 * Creates, clears, loads, saves and searches the configuration tree that hangs off one document
 * object. New and Open both test for connected clients, stop the Monitor, then check references
 * and clear the tree under g_configTreeLock before filling it again. A load builds its objects in
 * a LoadState and swaps them into the document after the whole record was read, so an error part
 * way frees just the partial objects. Item lookups hand out tags with a raised reference count,
 * and that count is what makes New, Open and deletion leave the tree alone.
 */
#include "tagdb/document/document.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tagdb/document/tdb_file.h"
#include "tagdb/modbus/oport.h"
#include "win32/fileio.h"
#include "win32/progdir.h"

CRITICAL_SECTION g_configTreeLock(LockRank::kTree, "g_configTreeLock");
CRITICAL_SECTION g_tagValueLock(LockRank::kTagValues, "g_tagValueLock");
CRITICAL_SECTION g_spareLock(LockRank::kLeaf, "g_spareLock");
CDoc *g_pDocument = nullptr;
volatile LONG g_moduleLockCount = 0;

namespace {

// Deletes a list of owned pointers from its tail.
template <class List>
void DeleteFromTail(List &list) {
  while (!list.empty()) {
    auto *p = list.back();
    // The pointer leaves the list before its object is destroyed, so the list holds no dangling
    // element while the destructor runs.
    list.pop_back();
    delete p;
  }
}

// Compares with the first n characters of b, which need not end there. The size test keeps a
// shorter name from matching: "Dev1" matches "dev1.AI0" with n = 4, but "Dev" does not.
bool NameEquals(const std::string &a, const char *b, size_t n) {
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Gathers the tags of g and of its sub-groups at every depth. DropMirrored compares these
// addresses without reading through them.
void CollectTags(OTagGroup *g, std::unordered_set<const ORS485Tag *> &out) {
  for (auto *t : g->m_tags) out.insert(t);
  for (auto *s : g->m_groups) CollectTags(s, out);
}

// The deepest nesting of object records that saving the tree under root writes, counted as
// a loading archive counts it: the root's own record 0, each object record (port, group,
// device, tag) one more than the record it stands in. A tag counts where it is first written:
// in its device's mirrored-tag list or else in its group's tag list. Walks in the order the
// save writes, without recursion; stops counting past limit. Caller holds g_configTreeLock.
int RecordDepth(const OTagGroup &root, int limit) {
  // A second mention of a tag is saved as a reference to the first and nests nothing. A tag
  // mirrored by a device at level 1 therefore counts as level 2, even if the group that holds it
  // stands at level 3.
  std::unordered_set<const ORS485Tag *> written;
  std::vector<std::pair<const OTagGroup *, int>> stack = {{&root, 0}};
  int deepest = 0;
  while (!stack.empty()) {
    const OTagGroup *g = stack.back().first;
    const int level = stack.back().second;
    stack.pop_back();
    deepest = std::max(deepest, level);
    // The result is then limit + 1, which is enough for a caller that just compares it with limit.
    if (deepest > limit) break;
    auto tagsAt = [&](const auto &tags) {
      for (const ORS485Tag *t : tags)
        if (written.insert(t).second) deepest = std::max(deepest, level + 1);
    };
    // Mirrored tags are looked at before the group's own, because SerializeDevice writes the
    // parameters ahead of the group part.
    if (auto *d = dynamic_cast<const ODevice *>(g)) tagsAt(d->m_pParams->m_mirroredTags);
    tagsAt(g->m_tags);
    // Pushed back to front, so the first sub-group is popped first. The order decides which
    // mention of a tag counts as the first one.
    for (auto it = g->m_groups.rbegin(); it != g->m_groups.rend(); ++it)
      stack.push_back({*it, level + 1});
  }
  return deepest;
}

// The save's sink: a new file that replaces the target when committed.
class SaveSink : public mfc::CArchiveSink {
 public:
  explicit SaveSink(const std::string &path) : m_file(path, 0666) {}
  bool Write(const void *data, size_t n) override { return m_file.Write(data, n); }
  fileio::AtomicFile &file() { return m_file; }

 private:
  fileio::AtomicFile m_file;
};

// Walks the whole tree below g, since a device may mirror tags that stand in another branch.
void DropMirrored(OTagGroup *g, const std::unordered_set<const ORS485Tag *> &gone) {
  if (auto *d = dynamic_cast<ODevice *>(g)) {
    auto &m = d->m_pParams->m_mirroredTags;
    m.remove_if([&](ORS485Tag *t) { return gone.count(t) != 0; });
  }
  for (auto *s : g->m_groups) DropMirrored(s, gone);
}

}  // namespace

// Leaves the document without ports; New or Open must run to fill them in.
CDoc::CDoc() {
  m_root.m_name = "Group";
  m_settings.Load();
  m_clientUpdate = m_settings.m_clientUpdate;
  std::string folder = GetProgramFolder();
  // An empty folder stays empty, because adding the separator would turn it into the root
  // directory.
  m_programFolder = folder.empty() ? std::string() : folder + "/";
  m_title = kTitle;
  g_pDocument = this;
}

CDoc::~CDoc() {
  // Stopped before the lock is taken: this waits for the Monitor's thread, which must stay able to
  // take locks in order to finish.
  StopMonitor();
  {
    CLockGuard lock(g_configTreeLock);
    m_pSelection = nullptr;
    DeleteFromTail(m_root.m_groups);
    DeleteFromTail(m_root.m_tags);
    DeleteFromTail(m_ports);
  }
  // A document constructed later may have put itself here, and its pointer must stay.
  if (g_pDocument == this) g_pDocument = nullptr;
}

void CDoc::SetMonitorStopper(std::function<void()> stopper) {
  std::lock_guard<std::mutex> g(m_monitorStopperLock);
  m_monitorStopper = std::move(stopper);
}

// Copies the stopper under its mutex and calls the copy after releasing it, so a stopper may
// itself call SetMonitorStopper without locking the mutex twice.
void CDoc::StopMonitor() {
  std::function<void()> stopper;
  {
    std::lock_guard<std::mutex> g(m_monitorStopperLock);
    stopper = m_monitorStopper;
  }
  if (stopper) {
    stopper();
    return;
  }
  // The flag is cleared before the join, which would otherwise wait for a thread that was not told
  // to end. Joining a thread that was never started would throw, hence the joinable test.
  m_monitorOn = 0;
  if (m_monitorThread.joinable()) m_monitorThread.join();
}

void CDoc::Message(const std::string &text) {
  if (m_messageSink) m_messageSink(text);
}

// True means the caller must give up. Both callers ask before they stop the Monitor, so a refusal
// leaves it running.
bool CDoc::Refuse() {
  if (ReadModuleLockCount() > 0) {
    Message(kClientsConnectedText);
    return true;
  }
  return false;
}

// The root's own count is not looked at: the root is a member of the document, and ClearTree does
// not free it.
bool CDoc::TreeReferenced() {
  for (auto *g : m_root.m_groups)
    if (SubtreeReferenced(g)) return true;
  for (auto *t : m_root.m_tags)
    if (__atomic_load_n(&t->m_refCount, __ATOMIC_ACQUIRE) > 0) return true;
  return false;
}

void CDoc::ClearTree() {
  m_pSelection = nullptr;
  DeleteFromTail(m_root.m_groups);
  DeleteFromTail(m_root.m_tags);
  // Ports go after the groups, because devices point to them through m_pPort.
  DeleteFromTail(m_ports);
  m_deviceCounter = 1;
}

// Appends to m_ports, so the list must be empty beforehand. The names matter: a loading device
// finds its port by "COM" and its number.
void CDoc::MakeDefaultPorts() {
  for (int i = 1; i <= kPortCount; ++i) {
    auto *p = new OPort;
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", i);
    p->m_name = name;
    m_ports.push_back(p);
  }
}

BOOL CDoc::OnNewDocument() {
  if (Refuse()) return FALSE;
  if (m_monitorOn) StopMonitor();
  // Carried out of the locked block so that the message is sent without holding the lock.
  bool referenced;
  {
    CLockGuard lock(g_configTreeLock);
    // Nothing that an OPC item or a lookup still holds is freed.
    referenced = TreeReferenced();
    if (!referenced) ClearTree();
  }
  if (referenced) {
    Message(kClientsConnectedText);
    return FALSE;
  }
  UpdateAllViews(kHintCleared);
  {
    CLockGuard lock(g_configTreeLock);
    MakeDefaultPorts();
  }
  m_pathName.clear();
  SetTitle(nullptr);
  m_modified = false;
  return TRUE;
}

// Reads the file into a fresh tree and puts it in place when the whole file was read.
// Returns the error, or "" on success. Called under g_configTreeLock on a cleared document.
std::string CDoc::LoadFile(const char *path) {
  std::string bytes, error;
  if (!mfc::ReadArchiveFile(path, &bytes, &error)) return error;
  if (bytes.empty()) return "";  // not read at all: a document without ports and devices
  try {
    mfc::CArchive ar(bytes.data(), bytes.size(), tdb::ClassRegistry());
    LoadState state;
    ar.m_pDocument = &state.ctx;
    // Devices look up their serial port here while they are read, which works because ReadDocument
    // reads the ports before the groups.
    state.ctx.ports = &state.ports;
    ReadDocument(ar, state);
    if (!ar.AtEnd())
      ar.Fail(mfc::ArchiveError::BadValue,
              std::to_string(ar.Remaining()) + " bytes after the document's record");
    // A tag still pending would be deleted with the load context while a device in the tree still
    // listed it, so this test must come before TakeTree.
    if (!state.ctx.pendingMirrored.empty())
      ar.Fail(mfc::ArchiveError::BadReference, "a mirrored tag that no group holds");
    TakeTree(state);
  } catch (const mfc::CArchiveException &e) {
    return e.what();
  } catch (const std::bad_alloc &) {
    return "out of memory";
  }
  return "";
}

BOOL CDoc::OnOpenDocument(const char *path) {
  if (Refuse()) return FALSE;
  if (m_monitorOn) StopMonitor();
  std::string error;
  bool referenced;
  {
    CLockGuard lock(g_configTreeLock);
    referenced = TreeReferenced();
    if (!referenced) {
      // The old tree is gone before the file is read; a failed load ends with an empty tree and
      // default ports, not with the former configuration.
      ClearTree();
      UpdateAllViews(kHintCleared);
      error = LoadFile(path);
      if (!error.empty()) MakeDefaultPorts();  // as after New
    }
  }
  if (referenced) {
    Message(kClientsConnectedText);
    return FALSE;
  }
  if (!error.empty()) {
    m_pathName.clear();
    SetTitle(nullptr);
    m_modified = false;
    Message(std::string("Failed to open document \"") + path + "\": " + error);
    UpdateAllViews(kHintRebuild);
    return FALSE;
  }
  m_pathName = path;
  SetTitle(nullptr);
  m_modified = false;
  {
    CLockGuard lock(g_configTreeLock);
    m_pSelection = m_root.m_groups.empty() ? nullptr : m_root.m_groups.front();
  }
  UpdateAllViews(kHintRebuild);
  return TRUE;
}

BOOL CDoc::OnSaveDocument(const char *path) {
  // Empty until the depth test passes, so a refused save opens no file. It stands outside the try
  // block because Commit and the error text are needed after it.
  std::optional<SaveSink> sink;
  std::string error;
  try {
    CLockGuard lock(g_configTreeLock);
    // What Open would refuse is not written: the old file stays.
    const int limit = mfc::CArchive::kDefaultMaxDepth;
    if (int depth = RecordDepth(m_root, limit); depth > limit) {
      error = std::string(mfc::ArchiveErrorText(mfc::ArchiveError::TooDeep)) + ": more than " +
              std::to_string(limit) + " levels of groups and tags, which Open would refuse";
    } else {
      sink.emplace(path);
      mfc::CArchive ar(*sink);
      // Serialize enters g_configTreeLock again, which relies on a critical section being
      // re-entrant for its owner.
      Serialize(ar);
    }
  } catch (const mfc::CArchiveException &e) {
    error = e.what();
  }
  // Commit runs only with an empty error, and in that case the sink exists.
  if (!error.empty() || !sink->file().Commit()) {
    const std::string why = sink ? sink->file().error() : std::string();
    // Joins the archive's error and the file's reason, unless the first already contains the
    // second.
    if (error.empty())
      error = why.empty() ? "write failed" : why;
    else if (!why.empty() && error.find(why) == std::string::npos)
      error += ": " + why;
    Message(std::string("Failed to save document \"") + path + "\": " + error);
    return FALSE;
  }
  m_pathName = path;
  m_modified = false;
  return TRUE;
}

void CDoc::Serialize(mfc::CArchive &ar) {
  if (ar.IsStoring()) {
    CLockGuard lock(g_configTreeLock);
    ar.WriteClass(&tdb::kClassCDoc);
    ar.WriteWord(m_deviceCounter);
    ar.WriteCount(DWORD(m_ports.size()));
    for (auto *p : m_ports) ar.WriteObject(p, &tdb::kClassOPort);
    // The root is a member, not a list element, so its class and contents are written directly
    // instead of through WriteObject.
    ar.WriteClass(&tdb::kClassOTagGroup);
    tdb::SerializeGroup(ar, m_root);
    return;
  }
  LoadState state;
  // The previous context is put back on success and on failure alike, since state ends with this
  // call and the archive would keep a dangling pointer.
  tdb::LoadContext *outer = static_cast<tdb::LoadContext *>(ar.m_pDocument);
  ar.m_pDocument = &state.ctx;
  state.ctx.ports = &state.ports;
  try {
    ReadDocument(ar, state);
  } catch (...) {
    ar.m_pDocument = outer;
    throw;
  }
  ar.m_pDocument = outer;
  if (!state.ctx.pendingMirrored.empty())
    ar.Fail(mfc::ArchiveError::BadReference, "a mirrored tag that no group holds");
  // Locked and cleared after the read succeeded, so an exception above leaves the present tree
  // untouched.
  CLockGuard lock(g_configTreeLock);
  ClearTree();
  TakeTree(state);
}

// Frees what a failed load has built; after TakeTree the lists hold nothing. Mirrored tags that no
// group took go afterwards, with the ctx member.
CDoc::LoadState::~LoadState() {
  DeleteFromTail(root.m_groups);
  DeleteFromTail(root.m_tags);
  DeleteFromTail(ports);
}

void CDoc::ReadDocument(mfc::CArchive &ar, LoadState &state) {
  static const mfc::CRuntimeClass *const portClasses[] = {&tdb::kClassOPort};
  ar.ReadClass(&tdb::kClassCDoc);
  state.deviceCounter = ar.ReadWord();
  for (DWORD i = 0, n = ar.ReadCount(); i < n; ++i)
    state.ports.push_back(static_cast<OPort *>(ar.ReadObject(portClasses).object));
  ar.ReadClass(&tdb::kClassOTagGroup);
  tdb::SerializeGroup(ar, state.root);
}

void CDoc::TakeTree(LoadState &state) {
  m_deviceCounter = state.deviceCounter;
  m_ports.swap(state.ports);
  m_root.m_name = state.root.m_name;
  m_root.m_description = state.root.m_description;
  m_root.m_nextTagNumber = state.root.m_nextTagNumber;
  m_root.m_tags.swap(state.root.m_tags);
  m_root.m_groups.swap(state.root.m_groups);
  // SerializeGroup set these parents to the root inside state, which is about to be destroyed.
  for (auto *g : m_root.m_groups) g->m_parent = &m_root;
  m_root.m_parent = nullptr;
  m_root.FixParents();
}

void CDoc::SetTitle(const char *) { m_title = kTitle; }

void CDoc::AddView(IDocView *view) {
  if (std::find(m_views.begin(), m_views.end(), view) == m_views.end()) m_views.push_back(view);
}

void CDoc::RemoveView(IDocView *view) {
  m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
}

void CDoc::UpdateAllViews(int hint, OTagGroup *node, ORS485Tag *tag) {
  // Iterates over a copy, so a view that adds or removes views during its update does not
  // invalidate the loop.
  std::vector<IDocView *> views = m_views;
  for (auto *v : views) v->OnUpdate(this, hint, node, tag);
}

bool CDoc::SubtreeReferenced(OTagGroup *node) {
  // The node first: a device's count is the last one a Release on another thread lowers.
  if (__atomic_load_n(&node->m_refCount, __ATOMIC_ACQUIRE) > 0) return true;
  for (auto *t : node->m_tags)
    if (__atomic_load_n(&t->m_refCount, __ATOMIC_ACQUIRE) > 0) return true;
  for (auto *g : node->m_groups)
    if (SubtreeReferenced(g)) return true;
  return false;
}

void CDoc::DeleteSelection() {
  {
    CLockGuard lock(g_configTreeLock);
    OTagGroup *sel = m_pSelection;
    if (!sel || m_monitorOn || SubtreeReferenced(sel)) return;
    OTagGroup *parent = sel->m_parent;
    if (!parent) return;  // the root is never deleted
    auto &list = parent->m_groups;
    auto it = std::find(list.begin(), list.end(), sel);
    if (it == list.end()) return;
    // Only a device with a sibling before it passes the selection on. With devices A, B and C,
    // deleting B selects A, while deleting A selects nothing.
    OTagGroup *next = nullptr;
    if (dynamic_cast<ODevice *>(sel) && it != list.begin()) next = *std::prev(it);
    list.erase(it);
    // Mirrored-tag lists must not keep pointers to the tags that go.
    std::unordered_set<const ORS485Tag *> gone;
    CollectTags(sel, gone);
    // Done while the tags still exist; sel has already left the tree, so its own devices are not
    // visited.
    if (!gone.empty()) DropMirrored(&m_root, gone);
    delete sel;
    m_pSelection = next;
  }
  UpdateAllViews(kHintRebuild);
  SetModifiedFlag();
}

// Splits the ID at its first dot, and under a controller at the second as well: "PLC1.Mod2.AI0"
// looks for device PLC1, its node Mod2 and the tag AI0. *outDevice is written only when a tag is
// returned.
ORS485Tag *CDoc::FindTagByItemId(const char *itemId, ODevice **outDevice) {
  if (!itemId) return nullptr;
  std::string id(itemId);
  // Every component must have a name: no empty component anywhere.
  if (id.empty() || id.front() == '.' || id.back() == '.' || id.find("..") != std::string::npos)
    return nullptr;
  size_t p = id.find('.');
  if (p == std::string::npos) return nullptr;
  CLockGuard lock(g_configTreeLock);
  for (auto *g : m_root.m_groups) {
    auto *dev = dynamic_cast<ODevice *>(g);
    if (!dev || !NameEquals(dev->m_name, id.data(), p)) continue;
    // For a device that is no controller the whole rest goes to FindOrCreateTag, further dots
    // included.
    std::string rest = id.substr(p + 1);
    if (!IsControllerCode(dev->GetModuleTypeCode())) {
      if (outDevice) *outDevice = dev;
      ORS485Tag *tag = dev->FindOrCreateTag(rest.c_str());
      tag->AddRef();
      return tag;
    }
    size_t q = rest.find('.');
    if (q == std::string::npos) return nullptr;
    for (auto *m : dev->m_groups) {
      if (!NameEquals(m->m_name, rest.data(), q)) continue;
      // A plain group in a module's place is served by the controller that holds it.
      if (outDevice) *outDevice = m->GetDevice();
      ORS485Tag *tag = m->FindOrCreateTag(rest.c_str() + q + 1);
      // Counted while the tree is still locked; otherwise New, Open or a deletion could free the
      // tag before the caller holds it.
      tag->AddRef();
      return tag;
    }
  }
  return nullptr;
}
