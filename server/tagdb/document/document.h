// CDoc: the one configuration document of the server. It owns the tree of devices, groups
// and tags under its root group and the 255 COM ports, keeps the configuration window's
// current node and a few counters, and tells its views what changed through update hints.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <strings.h>

#include "mfc/archive.h"
#include "tagdb/document/tdb_file.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"
#include "tagdb/settings/settings.h"
#include "win32/sync.h"

class OPort;
class CDoc;

// The hint of every update that the document sends to its views.
enum ViewUpdateHint : int {
  kHintRebuild = 0,           // rebuild everything
  kHintNodeRenamed = 1,       // the node got a new name
  kHintTagsChanged = 2,       // the tags of the current node changed (tag argument optional)
  kHintTagValuesChanged = 3,  // tag values changed (the tag view's own timer)
  kHintNodeAdded = 4,         // the node was added
  kHintCleared = 5,           // the document was cleared
};

// A view of the document. Views are told of changes on the thread that made them and take
// no lock while they update.
class IDocView {
 public:
  virtual ~IDocView() = default;
  virtual void OnUpdate(CDoc *doc, int hint, OTagGroup *node, ORS485Tag *tag) = 0;
};

// The tree, taken for inserting, removing, renaming and looking up nodes and tags. Rank kTree:
// taken before g_tagValueLock when both are held (win32/lock_rank.h).
extern CRITICAL_SECTION g_configTreeLock;
// Tag values, qualities, timestamps, scaling settings and scan lists. Rank kTagValues: taken
// before a device's, port's or I/O channel's lock, never after.
extern CRITICAL_SECTION g_tagValueLock;
// Created and deleted with the others, never entered.
extern CRITICAL_SECTION g_spareLock;
// The document, for threads that have no view. Set by the constructor, cleared by the destructor.
extern CDoc *g_pDocument;
// The COM module's count of live COM objects and server locks; above 0 New and Open refuse.
extern volatile LONG g_moduleLockCount;
// g_moduleLockCount read as the COM threads change it.
inline LONG ReadModuleLockCount() { return InterlockedCompareExchange(&g_moduleLockCount, 0, 0); }

class CDoc {
 public:
  static constexpr const char *kTitle = "QUOVIN_VTA DA Server (Ver 1.16)";
  static constexpr const char *kClientsConnectedText =
      "Cannot change files while OPC Clients are connected to this server.";
  static constexpr int kPortCount = 255;

  CDoc();
  virtual ~CDoc();
  CDoc(const CDoc &) = delete;
  CDoc &operator=(const CDoc &) = delete;

  // ---- lifecycle
  // Clears the tree and makes the 255 default ports. FALSE (nothing changed) while OPC
  // clients are connected or anything in the tree is referenced.
  virtual BOOL OnNewDocument();
  // Reads the file into a fresh tree and puts it in place only when the whole file was read;
  // on failure the document is as after New and the error, with the file name, goes to the
  // message sink. A file of length 0 leaves a document without ports and devices.
  virtual BOOL OnOpenDocument(const char *path);
  // Writes the document to a temporary file beside path and renames it over path (through a
  // symbolic link, the file it names), holding g_configTreeLock while it walks the tree.
  // FALSE (the old file untouched, the reason to the message sink) on failure, and for a tree
  // nested deeper than Open reads (mfc::CArchive::kDefaultMaxDepth levels of records).
  virtual BOOL OnSaveDocument(const char *path);
  // The document's record (the whole file), in either direction.
  virtual void Serialize(mfc::CArchive &ar);
  // Whatever is passed, the title becomes kTitle.
  virtual void SetTitle(const char *ignored);

  // ---- the tree
  // Deletes the current node unless it, or anything below it, is referenced, or the Monitor
  // runs. A null selection is nothing to do.
  void DeleteSelection();
  // The tag an item ID names, already referenced for the caller (who calls Release when
  // done), or null. The device the ID went through goes to *outDevice when given: under a
  // controller the module, or the controller itself when the node there is a plain group.
  ORS485Tag *FindTagByItemId(const char *itemId, ODevice **outDevice = nullptr);
  // Inserts before the first element whose name compares greater without regard to case.
  template <class List, class Item>
  static void InsertByName(Item *item, List &list);
  // Kind-1 tags by command name, kind-0 tags by area and address; others appended.
  template <class List>
  static void InsertIntoScanList(ORS485Tag *tag, List &list);

  // ---- the framework's part
  void AddView(IDocView *view);
  void RemoveView(IDocView *view);
  void UpdateAllViews(int hint, OTagGroup *node = nullptr, ORS485Tag *tag = nullptr);
  void SetModifiedFlag(bool modified = true) { m_modified = modified; }
  bool IsModified() const { return m_modified; }
  const std::string &GetPathName() const { return m_pathName; }
  void SetPathName(const std::string &path) { m_pathName = path; }
  const std::string &GetTitle() const { return m_title; }
  // Where the document's messages (message boxes) go; by default nowhere.
  void SetMessageSink(std::function<void(const std::string &)> sink) {
    m_messageSink = std::move(sink);
  }
  // Switches the Monitor off: through the stopper the configuration window installed, else
  // by clearing m_monitorOn and joining m_monitorThread. Any thread; never under a lock.
  void StopMonitor();
  // Installs how StopMonitor switches the Monitor off (empty: the plain way above). The
  // window's Monitor joins its own thread, closes what it opened and tells the window. A
  // StopMonitor on another thread runs a copy of the stopper taken under its own lock.
  void SetMonitorStopper(std::function<void()> stopper);

  // ---- polling (an OPC group attaches and detaches)
  // Counts the group, switches the Monitor off and starts polling.
  void OnOpcGroupCreated();
  // Uncounts the group and stops polling when it was the last user.
  void OnOpcGroupDeleted();

  // ---- data
  OTagGroup m_root;                   // [tree] its sub-groups are the top-level devices
  OTagGroup *m_pSelection = nullptr;  // [window] the configuration window's current node
  std::vector<OPort *> m_ports;       // [RO] "COM1" ... "COM255", owned; remade by New and Open
  UINT m_tagClipboardFormat = 0;      // [window]
  void *m_pTagView = nullptr;         // [window]
  std::string m_programFolder;        // [RO] with a trailing separator
  WORD m_deviceCounter = 1;           // [tree] stored in the file
  WORD m_nextTagId = 0;               // [tree] not stored; New and Open keep it
  DWORD m_clientUpdate = 0;           // [RO] copy of ClientUpdate
  std::thread m_monitorThread;        // [window]
  std::atomic<LONG> m_monitorOn{0};   // [atomic]
  CAppSettings m_settings;            // [RO]

 private:
  // A tree being read: the fresh root, ports and counter, and the load's bookkeeping.
  struct LoadState {
    tdb::LoadContext ctx;
    std::vector<OPort *> ports;
    OTagGroup root;
    WORD deviceCounter = 1;
    ~LoadState();
  };
  static void ReadDocument(mfc::CArchive &ar, LoadState &state);
  std::string LoadFile(const char *path);
  void TakeTree(LoadState &state);  // under g_configTreeLock, after ClearTree
  bool Refuse();                    // clients connected: tell and refuse
  bool TreeReferenced();            // under g_configTreeLock
  void ClearTree();                 // under g_configTreeLock
  void MakeDefaultPorts();
  void Message(const std::string &text);
  static bool SubtreeReferenced(OTagGroup *node);

  std::vector<IDocView *> m_views;                         // [window]
  std::string m_pathName;                                  // [window]
  std::string m_title;                                     // [window]
  std::atomic<bool> m_modified{false};                     // set by the link threads too
  std::function<void(const std::string &)> m_messageSink;  // [RO]
  std::mutex m_monitorStopperLock;                         // a leaf
  std::function<void()> m_monitorStopper;                  // [m_monitorStopperLock]
};

template <class List, class Item>
void CDoc::InsertByName(Item *item, List &list) {
  CLockGuard lock(g_configTreeLock);
  auto it = list.begin();
  for (; it != list.end(); ++it)
    if (strcasecmp((*it)->m_name.c_str(), item->m_name.c_str()) > 0) break;
  list.insert(it, item);
}

template <class List>
void CDoc::InsertIntoScanList(ORS485Tag *tag, List &list) {
  CLockGuard lock(g_tagValueLock);
  auto it = list.begin();
  if (tag->m_kind == 1) {
    for (; it != list.end(); ++it)
      if ((*it)->m_commandName.compare(tag->m_commandName) >= 0) break;
  } else if (tag->m_kind == 0) {
    for (; it != list.end(); ++it) {
      const ORS485Tag *e = *it;
      if (e->m_area > tag->m_area ||
          (e->m_area == tag->m_area && WORD(e->m_address) > WORD(tag->m_address)))
        break;
    }
  } else {
    it = list.end();
  }
  list.insert(it, tag);
}
