// Document-to-view update hints.
//
// A document tells its views that something changed with UpdateAllViews(sender, hint, object):
// every attached view but the sender gets OnUpdate(sender, hint, object) on the window thread.
// From another thread (the module search's worker) the call is handed to the window thread
// through the Dispatcher and waits until every view has run its update, so the object the hint
// points to is still valid while the views look at it. The view list is copied under the
// list's own lock and the views are called with no lock of this class held; a caller on
// another thread must hold no lock while it waits (see mfc/dispatch.h).
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "mfc/dispatch.h"

namespace mfc {

class CView;

// The hint codes the views agree on are theirs; 0 means "refresh everything".
using HintCode = std::intptr_t;

class CView {
 public:
  virtual ~CView() = default;
  // Called on the window thread. sender is the view that caused the change, or null.
  virtual void OnUpdate(CView *sender, HintCode hint, void *object) = 0;
};

class CViewHints {
 public:
  // dispatcher must outlive this object.
  explicit CViewHints(Dispatcher &dispatcher) : m_dispatcher(dispatcher) {}

  // Attach and detach on the window thread; a view detaches before it is destroyed.
  void AddView(CView *view);
  void RemoveView(CView *view);
  std::vector<CView *> Views() const;

  // Delivers the hint to every view but sender, on the window thread; from another thread it
  // blocks until delivered. False when the window thread could not be reached.
  bool UpdateAllViews(CView *sender, HintCode hint = 0, void *object = nullptr);

 private:
  void Deliver(CView *sender, HintCode hint, void *object);
  Dispatcher &m_dispatcher;
  mutable std::mutex m_lock;
  std::vector<CView *> m_views;  // [m_lock]
};

}  // namespace mfc
