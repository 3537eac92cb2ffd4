// The tag, group, Monitor and help commands (see tag_commands.h).
#include "ui/core/tag_commands.h"

#include <unistd.h>

#include <cstdio>

#include "tagdb/polling/polling.h"
#include "tagdb/treebuild/tree_build.h"
#include "ui/core/ids.h"

namespace ui {

// Runs the window's tag, group, Monitor and help commands. The two Register methods bind command
// ids to the handlers, most of them with a rule that enables the menu item. A handler takes the
// selected node or focused tag from the window context, lets a dialog runner fill a model, and
// changes the tree only once the dialog is accepted; then it marks the document modified and
// refreshes the views. g_configTreeLock guards short accesses to the tree and is not held while a
// dialog runs.
const HelpDocument kHelpDocuments[5] = {
    {ids::kHelpUsersManual, "Manual/Quovin_VTA.pdf"},
    {ids::kHelpOpcOverview, "Manual/OPCOVW.PDF"},
    {ids::kHelpDaCustom, "Manual/opcda20_cust.pdf"},
    {ids::kHelpDaAutomation, "Manual/opcda20_auto.pdf"},
    {ids::kHelpOpcCommon, "Manual/Opccomn.pdf"},
};

namespace {

// Looks at this node's own tags only, so the same name may exist in another group. OnMultiTags
// calls it with the tree lock held.
bool TagNameTaken(const OTagGroup *node, const std::string &name) {
  for (const ORS485Tag *t : node->m_tags)
    if (NamesEqualNoCase(t->m_name, name)) return true;
  return false;
}

void Tell(mfc::PromptService *prompts, const std::string &text) {
  if (prompts) prompts->Ask({text, {}, mfc::PromptButtons::kOk, mfc::PromptIcon::kExclamation});
}

}  // namespace

TagCommandSet::TagCommandSet(WindowContext &ctx, TagDialogRunners runners,
                             MonitorController &monitor)
    : m_ctx(ctx), m_runners(std::move(runners)), m_monitor(monitor) {}

OTagGroup *TagCommandSet::Node() const { return m_ctx.doc ? m_ctx.doc->m_pSelection : nullptr; }

bool TagCommandSet::MonitorOn() const { return m_ctx.doc && m_ctx.doc->m_monitorOn.load() != 0; }

// The handlers capture this, so the set has to live as long as t can dispatch to them.
void TagCommandSet::RegisterDocumentCommands(mfc::CommandTarget &t) {
  // The rule is captured by value, so the returned updater stays usable after this function ends.
  auto enableIf = [](std::function<bool()> rule) {
    return [rule](mfc::CCmdUI &ui) { ui.Enable(rule()); };
  };
  t.OnCommand(
      ids::kAddTag, [this] { OnNewTag(); }, enableIf([this] { return CanNewTag(); }));
  t.OnCommand(
      ids::kAddGroup, [this] { OnNewGroup(); }, enableIf([this] { return CanNewGroup(); }));
  t.OnCommand(
      ids::kAddMultiTags, [this] { OnMultiTags(); }, enableIf([this] { return CanMultiTags(); }));
  t.OnCommand(
      ids::kAddGenerateTags, [this] { OnGenerateTags(); },
      enableIf([this] { return CanGenerateTags(); }));
  t.OnCommand(
      ids::kViewMonitor, [this] { OnMonitor(); }, [this](mfc::CCmdUI &ui) { UpdateMonitor(ui); });
  for (const HelpDocument &d : kHelpDocuments)
    t.OnCommand(d.command, [this, file = d.file] { OnHelpDocument(file); });
  t.OnCommand(ids::kHelpWebSite, [this] { OnOpenUrl(kWebSiteUrl); });
  t.OnCommand(ids::kFileSendMail, [this] { OnOpenUrl(kSupportMailUrl); });
}

void TagCommandSet::RegisterListCommands(mfc::CommandTarget &t) {
  t.OnCommand(
      ids::kEditProperties, [this] { OnProperties(); },
      [this](mfc::CCmdUI &ui) { ui.Enable(CanProperties()); });
}

// ---- New Tag

bool TagCommandSet::CanNewTag() const {
  OTagGroup *node = Node();
  if (!node || MonitorOn()) return false;
  ODevice *dev = node->GetDevice();
  // A node without a device above it accepts tags here, while CanMultiTags insists on a device.
  return !dev || !IsControllerCodeWithGateways(dev->GetModuleTypeCode());
}

void TagCommandSet::OnNewTag() {
  OTagGroup *node = Node();
  if (!node || !m_runners.tagSheet) return;
  auto tag = std::make_unique<ORS485Tag>();
  ODevice *dev;
  {
    CLockGuard tree(g_configTreeLock);
    const unsigned n = node->m_nextTagNumber++;  // used up even when the sheet is cancelled
    tag->m_name = "Tag" + std::to_string(n);
    tag->m_parent = node;
    dev = node->GetDevice();
  }
  // Code 0 stands in when no device is above the node. The first command is set before the sheet
  // is built on this tag.
  const int first = LookupCommandCapability(dev ? dev->GetModuleTypeCode() : 0, 0, nullptr);
  tag->m_commandIndex = first;
  tag->m_commandName = std::string(CommandName(first));

  TagSheet sheet(tag.get(), m_ctx.doc);
  sheet.applyShown = false;  // the tag joins its node only at OK
  // On cancel the unique_ptr deletes the tag; it was not yet in the node's list, so the tree needs
  // no clean-up.
  if (!m_runners.tagSheet(sheet)) return;
  ORS485Tag *t = tag.release();
  CDoc::InsertByName(t, node->m_tags);
  m_ctx.doc->UpdateAllViews(kHintTagsChanged);
  m_ctx.doc->SetModifiedFlag(true);
}

// ---- New Group

bool TagCommandSet::CanNewGroup() const { return Node() && !MonitorOn(); }

void TagCommandSet::OnNewGroup() {
  OTagGroup *node = Node();
  if (!node || !m_runners.groupName) return;
  auto group = std::make_unique<OTagGroup>();
  group->m_parent = node;
  GroupNameModel model(group.get());
  if (!m_runners.groupName(model)) return;
  // The name has to be set before InsertByName, which places the group by it.
  group->m_name = model.m_name;
  OTagGroup *g = group.release();
  CDoc::InsertByName(g, node->m_groups);
  m_ctx.doc->UpdateAllViews(kHintNodeAdded, g);
  m_ctx.doc->SetModifiedFlag(true);
}

// ---- Multi Tags

bool TagCommandSet::CanMultiTags() const {
  OTagGroup *node = Node();
  if (!node || MonitorOn()) return false;
  ODevice *dev = node->GetDevice();
  return dev && dev->m_pParams->m_kind != DeviceKindIoModule &&
         dev->m_pParams->m_protocol != ProtocolRemoteLink;
}

void TagCommandSet::OnMultiTags() {
  OTagGroup *node = Node();
  if (!node || !m_runners.multiTags) return;
  MultiTagsModel model;
  const bool ok = m_runners.multiTags(model);
  const DWORD prototype = model.Prototype();
  const DWORD mType = model.MType();
  // The prototype was only this command's: New Tag and the device pages must not see it.
  {
    // Loading first keeps the other stored settings as they are, so the save changes one flag.
    // This runs before the test of ok because a cancelled dialog must clear the prototype too.
    CAppSettings s;
    s.Load();
    s.m_multiTagFlag = kNoPrototype;
    s.Save();
  }
  if (!ok) return;
  const ModbusArea area = AreaOfPrototype(prototype);
  const VARTYPE type = TypeOfMType(mType);
  int made = 0;
  // The range includes m_to: from 1 to 10 with separation 4 makes tags for 1, 5 and 9. The loop
  // needs a positive separation to end; when m_from is above m_to nothing is made and the document
  // stays unmodified.
  for (long a = model.m_from; a <= model.m_to; a += model.m_separation) {
    auto tag = std::make_unique<ORS485Tag>();
    {
      CLockGuard tree(g_configTreeLock);
      // The next number whose name no tag of the node has (a pasted or renamed tag may).
      char name[16];
      for (int tries = 0; tries <= 0xFFFF; ++tries) {
        // Numbers are padded to four digits, so 7 gives "Tag0007" where New Tag would give "Tag7".
        std::snprintf(name, sizeof name, "Tag%04u", unsigned(node->m_nextTagNumber++));
        if (!TagNameTaken(node, name)) break;
      }
      tag->m_name = name;
      tag->m_parent = node;
    }
    tag->m_kind = TagKindModbus;
    tag->m_area = area;
    tag->m_requestedType = type;
    VARIANT zero;
    VariantInit(&zero);
    zero.vt = VT_I2;
    zero.iVal = 0;
    // Converts a 16-bit zero to the requested type, so that a VT_R4 tag, for example, starts at
    // 0.0 and not as an empty VARIANT.
    VariantChangeType(&tag->m_value, &zero, 0, type);
    // The dialog's numbers start at 1 and the stored address at 0: entry 1 becomes 0, and 65536
    // becomes 65535, which still fits a WORD.
    tag->m_address = WORD(a - 1);
    CDoc::InsertByName(tag.release(), node->m_tags);
    ++made;
  }
  if (made) {
    m_ctx.doc->UpdateAllViews(kHintTagsChanged);
    m_ctx.doc->SetModifiedFlag(true);
  }
}

// ---- Generate Tags

bool TagCommandSet::CanGenerateTags() const {
  OTagGroup *node = Node();
  if (!node) return false;
  CLockGuard tree(g_configTreeLock);
  ODevice *dev = node->GetDevice();
  // Offered only for a device that has neither groups nor tags of its own yet.
  return dev && dev->m_pParams->m_kind != DeviceKindModbus &&
         !IsControllerCodeWithGateways(dev->GetModuleTypeCode()) && dev->m_groups.empty() &&
         dev->m_tags.empty();
}

void TagCommandSet::OnGenerateTags() {
  OTagGroup *node = Node();
  if (!node) return;
  // One hold for the whole generation: OPC browsing sees the device empty or complete.
  CLockGuard tree(g_configTreeLock);
  if (ODevice *dev = node->GetDevice()) GenerateTags(*m_ctx.doc, dev);
}

// ---- Properties

bool TagCommandSet::CanProperties() const { return m_ctx.focusedTag && m_ctx.focusedTag(); }

void TagCommandSet::OnProperties() {
  ORS485Tag *tag = m_ctx.focusedTag ? m_ctx.focusedTag() : nullptr;
  if (!tag || !m_runners.tagSheet) return;
  CDoc *doc = m_ctx.doc;
  std::string name;
  {
    CLockGuard tree(g_configTreeLock);
    name = tag->m_name;
  }
  TagSheet sheet(tag, doc);
  // OK and Apply alike: the list shows the change, sorted by the new name.
  sheet.onCommit = [tag, doc, &name] {
    doc->SetModifiedFlag(true);
    OTagGroup *node = tag->m_parent;
    // The list is ordered by name, so a renamed tag is taken out and inserted again. Updating name
    // afterwards makes each commit compare with the last one: Apply with a new name followed by a
    // plain OK moves the tag once.
    if (node && tag->m_name != name) {
      {
        CLockGuard tree(g_configTreeLock);
        node->m_tags.remove(tag);
      }
      CDoc::InsertByName(tag, node->m_tags);
      name = tag->m_name;
    }
    doc->UpdateAllViews(kHintTagsChanged, node, tag);
  };
  m_runners.tagSheet(sheet);
}

// ---- Monitor

void TagCommandSet::UpdateMonitor(mfc::CCmdUI &ui) const {
  // While the OPC group count is not zero the item is disabled, and the early return leaves its
  // check mark untouched.
  if (__atomic_load_n(&g_opcGroupCount, __ATOMIC_SEQ_CST) != 0) {
    ui.Enable(false);
    return;
  }
  bool devices = false;
  if (m_ctx.doc) {
    CLockGuard tree(g_configTreeLock);
    // Only the root's direct children are examined; the cast tells devices from plain groups.
    for (OTagGroup *g : m_ctx.doc->m_root.m_groups)
      if (dynamic_cast<ODevice *>(g)) devices = true;
  }
  ui.Enable(devices);
  ui.SetCheck(m_monitor.Running());
}

// ---- Help

void TagCommandSet::OnHelpDocument(const char *file) {
  // No separator is added, so m_programFolder has to end with one. Without a document the path is
  // relative to the current directory.
  const std::string path = (m_ctx.doc ? m_ctx.doc->m_programFolder : std::string()) + file;
  if (access(path.c_str(), R_OK) != 0) {
    Tell(m_ctx.prompts, "The document \"" + path + "\" cannot be found.");
    return;
  }
  if (!m_ctx.shell || !m_ctx.shell->OpenFile(path))
    Tell(m_ctx.prompts, "No program could open \"" + path + "\".");
}

void TagCommandSet::OnOpenUrl(const char *url) {
  // A missing shell is reported like a failed open; the order of the test keeps the null pointer
  // from being used.
  if (!m_ctx.shell || !m_ctx.shell->OpenUrl(url))
    Tell(m_ctx.prompts, std::string("No program could open ") + url + ".");
}

}  // namespace ui
