#include "tagdb/model/group.h"

#include "win32/time.h"

namespace {
// Lower case, as the C library's case-insensitive comparison folds: '_' and the other marks
// between 'Z' and 'a' then sort before the letters.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
}  // namespace

int CompareNamesNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(Fold(a[i])),
                  y = static_cast<unsigned char>(Fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool NamesEqualNoCase(std::string_view a, std::string_view b) {
  return CompareNamesNoCase(a, b) == 0;
}

// ---- OTagGroup

OTagGroup::OTagGroup() = default;

OTagGroup::~OTagGroup() {
  while (!m_groups.empty()) {
    OTagGroup *g = m_groups.back();
    m_groups.pop_back();
    delete g;
  }
  while (!m_tags.empty()) {
    ORS485Tag *t = m_tags.back();
    m_tags.pop_back();
    delete t;
  }
}

LONG OTagGroup::AddRef() {
  LONG n = InterlockedIncrement(&m_refCount);
  return m_parent ? m_parent->AddRef() : n;
}

namespace {
// Adds n to the counts of group and of the groups above it up to and including its device, as
// n AddRef (or, with n negative, Release) calls on group would.
void AddToChain(OTagGroup *group, LONG n) {
  for (OTagGroup *g = group; g; g = g->m_parent) {
    __atomic_add_fetch(&g->m_refCount, n, __ATOMIC_SEQ_CST);
    if (g->GetDevice() == g) break;  // a device keeps the count and passes nothing on
  }
}
}  // namespace

void OTagGroup::ReferenceOwnTags(std::vector<ORS485Tag *> &out, std::vector<const void *> *where) {
  LONG n = 0;
  for (ORS485Tag *&tag : m_tags) {
    InterlockedIncrement(&tag->m_refCount);
    out.push_back(tag);
    if (where) where->push_back(&tag);
    ++n;
  }
  if (n) AddToChain(this, n);
}

void OTagGroup::ReleaseOwnTags(const std::vector<ORS485Tag *> &tags) {
  if (!tags.empty()) AddToChain(this, -LONG(tags.size()));
  for (ORS485Tag *tag : tags) InterlockedDecrement(&tag->m_refCount);
}

LONG OTagGroup::Release() {
  // The parent is read first: once this count reaches 0 another thread may delete this node.
  OTagGroup *parent = m_parent;
  LONG n = InterlockedDecrement(&m_refCount);
  return parent ? parent->Release() : n;
}

ODevice *OTagGroup::GetDevice() { return m_parent ? m_parent->GetDevice() : nullptr; }

std::string OTagGroup::GetFullName() {
  if (!m_parent) return {};
  return m_parent->GetFullName() + m_name + ".";
}

int OTagGroup::AddTagSorted(ORS485Tag *tag) {
  auto it = m_tags.begin();
  while (it != m_tags.end() && CompareNamesNoCase((*it)->m_name, tag->m_name) <= 0) ++it;
  m_tags.insert(it, tag);
  tag->m_parent = this;
  return 1;
}

ORS485Tag *OTagGroup::FindOrCreateTag(std::string_view path) {
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    for (ORS485Tag *t : m_tags)
      if (NamesEqualNoCase(t->m_name, path)) return t;
  } else {
    std::string_view head = path.substr(0, dot);
    for (OTagGroup *g : m_groups)
      if (NamesEqualNoCase(g->m_name, head)) return g->FindOrCreateTag(path.substr(dot + 1));
  }
  auto *t = new OTransientTag;
  t->m_name = std::string(path);
  t->m_parent = this;
  ODevice *device = GetDevice();
  int unknown = 0;
  t->m_commandIndex =
      LookupCommandCapability(device ? device->GetModuleTypeCode() : 0, 0, &unknown);
  t->m_commandName =
      std::string(CommandName(t->m_commandIndex < kNamedCommandCount ? t->m_commandIndex : -1));
  t->m_requestedType = VT_I2;
  t->m_value.vt = VT_I2;
  t->m_value.iVal = 0;
  return t;
}

void OTagGroup::FixParents() {
  for (ORS485Tag *t : m_tags) t->m_parent = this;
  for (OTagGroup *g : m_groups) {
    g->m_parent = this;
    g->FixParents();
  }
}

// ---- ODevice

ODevice::ODevice() : m_pParams(&m_params), m_link(this) {
  m_name = "Module";
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (ODeviceReadCache *c : {&m_diCache, &m_doCache, &m_lowLatchCache, &m_highLatchCache})
    c->time = now;
}

ODevice::~ODevice() = default;

LONG ODevice::AddRef() { return InterlockedIncrement(&m_refCount); }

LONG ODevice::Release() { return InterlockedDecrement(&m_refCount); }

std::string ODevice::GetFullName() {
  DWORD code = GetModuleTypeCode();
  bool underParent = m_pParams->m_servedByLink == 1 ||
                     (IsBackplaneFamilyCode(code) && !IsControllerCodeWithGateways(code));
  // Item IDs name every node under a controller through the controller, whatever the node's own
  // code: the prefix must be the path the item-ID lookup takes.
  if (!underParent && m_parent) {
    auto *parentDevice = dynamic_cast<ODevice *>(m_parent);
    underParent = parentDevice && parentDevice->m_parent && !parentDevice->m_parent->m_parent &&
                  IsControllerCode(parentDevice->GetModuleTypeCode());
  }
  if (underParent && m_parent) return m_parent->GetFullName() + m_name + ".";
  return m_name + ".";
}
