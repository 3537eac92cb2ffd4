// Document-to-view hints (see mfc/hints.h).
#include "mfc/hints.h"

#include <algorithm>

namespace mfc {

void CViewHints::AddView(CView *view) {
  std::lock_guard<std::mutex> g(m_lock);
  if (std::find(m_views.begin(), m_views.end(), view) == m_views.end()) m_views.push_back(view);
}

void CViewHints::RemoveView(CView *view) {
  std::lock_guard<std::mutex> g(m_lock);
  m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
}

std::vector<CView *> CViewHints::Views() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_views;
}

void CViewHints::Deliver(CView *sender, HintCode hint, void *object) {
  // A view may detach another (or itself) from its update: each view is looked up again
  // before it is called.
  for (CView *v : Views()) {
    if (v == sender) continue;
    bool attached;
    {
      std::lock_guard<std::mutex> g(m_lock);
      attached = std::find(m_views.begin(), m_views.end(), v) != m_views.end();
    }
    if (attached) v->OnUpdate(sender, hint, object);
  }
}

bool CViewHints::UpdateAllViews(CView *sender, HintCode hint, void *object) {
  if (m_dispatcher.OnGuiThread()) {
    Deliver(sender, hint, object);
    return true;
  }
  return m_dispatcher.InvokeBlocking(
      [this, sender, hint, object] { Deliver(sender, hint, object); });
}

}  // namespace mfc
