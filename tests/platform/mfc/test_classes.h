// Two small serialisable classes for archive tests: a point and a node that holds a list of
// points (owned) and a list of shared points (references to points owned elsewhere).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mfc/archive.h"

namespace archtest {

struct Point {
  WORD x = 0;
};

struct Node {
  std::string name;
  std::vector<Point *> points;   // owned
  std::vector<Point *> shared;   // not owned
  std::vector<Node *> children;  // owned
  ~Node() {
    for (auto *p : points) delete p;
    for (auto *c : children) delete c;
  }
};

void SerializePoint(void *p, mfc::CArchive &ar);
void SerializeNode(void *p, mfc::CArchive &ar);

inline const mfc::CRuntimeClass kPointClass = {
    "TPoint", 3, [] { return static_cast<void *>(new Point); },
    [](void *p) { delete static_cast<Point *>(p); }, SerializePoint};
inline const mfc::CRuntimeClass kNodeClass = {
    "TNode", 1, [] { return static_cast<void *>(new Node); },
    [](void *p) { delete static_cast<Node *>(p); }, SerializeNode};

inline void SerializePoint(void *p, mfc::CArchive &ar) {
  auto *pt = static_cast<Point *>(p);
  if (ar.IsStoring())
    ar.WriteWord(pt->x);
  else
    pt->x = ar.ReadWord();
}

// Record: TEXT name, LIST points, LIST shared points (back-references allowed), LIST children.
inline void SerializeNode(void *p, mfc::CArchive &ar) {
  auto *n = static_cast<Node *>(p);
  static const mfc::CRuntimeClass *const points[] = {&kPointClass};
  static const mfc::CRuntimeClass *const nodes[] = {&kNodeClass};
  if (ar.IsStoring()) {
    ar.WriteString(n->name);
    ar.WriteCount(DWORD(n->points.size()));
    for (auto *q : n->points) ar.WriteObject(q, &kPointClass);
    ar.WriteCount(DWORD(n->shared.size()));
    for (auto *q : n->shared) ar.WriteObject(q, &kPointClass);
    ar.WriteCount(DWORD(n->children.size()));
    for (auto *c : n->children) ar.WriteObject(c, &kNodeClass);
    return;
  }
  n->name = ar.ReadString();
  for (DWORD i = 0, c = ar.ReadCount(); i < c; ++i)
    n->points.push_back(static_cast<Point *>(ar.ReadObject(points).object));
  for (DWORD i = 0, c = ar.ReadCount(); i < c; ++i) {
    auto r = ar.ReadObject(points, false, true);
    if (r.isNew) {  // a shared list holds only points owned by an earlier list
      delete static_cast<Point *>(r.object);
      ar.Fail(mfc::ArchiveError::BadReference, "a shared point must be a reference");
    }
    n->shared.push_back(static_cast<Point *>(r.object));
  }
  for (DWORD i = 0, c = ar.ReadCount(); i < c; ++i)
    n->children.push_back(static_cast<Node *>(ar.ReadObject(nodes).object));
}

inline mfc::CClassRegistry &Registry() {
  static mfc::CClassRegistry r = [] {
    mfc::CClassRegistry reg;
    reg.Register(&kPointClass);
    reg.Register(&kNodeClass);
    return reg;
  }();
  return r;
}

}  // namespace archtest
