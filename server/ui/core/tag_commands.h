// The tag, group, Monitor and help commands of the configuration window, toolkit-free: New
// Tag, New Group, Multi Tags, Generate Tags, the tag list's Properties, Monitor, the manuals,
// the web page and the support mail. The dialogs run through TagDialogRunners (Qt dialogs in the window,
// scripted ones in tests); prompts and the desktop go through the WindowContext's seams.
//
// Window thread.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "mfc/command.h"
#include "ui/core/monitor.h"
#include "ui/core/tag_dialogs.h"
#include "ui/core/tag_sheet.h"
#include "ui/widgets/window_context.h"

namespace ui {

// The "Tag Properties" sheet of one tag: its two pages and what OK and Apply do once the
// pages agreed (Validate of the settings page).
class TagSheet {
 public:
  TagSheet(ORS485Tag *tag, CDoc *doc) : settings(tag, doc), readWrite(settings) {}
  TagSheet(const TagSheet &) = delete;
  TagSheet &operator=(const TagSheet &) = delete;

  // OK and Apply: the settings go into the tag, then whatever the command adds.
  void Commit() {
    settings.ApplyTagSettings(settings.Tag());
    if (onCommit) onCommit();
  }

  TagSettingsModel settings;
  TagReadWriteModel readWrite;
  bool applyShown = true;  // false: the sheet has no Apply button
  std::function<void()> onCommit;
};

// The modal dialogs the commands run; each returns true for OK. The tag sheet's runner calls
// Commit on OK and on Apply (after the settings page's Validate passed); the multi-tag
// runner calls Init when the dialog opens and OnCancel when it is cancelled.
struct TagDialogRunners {
  std::function<bool(TagSheet &)> tagSheet;
  std::function<bool(GroupNameModel &)> groupName;
  std::function<bool(MultiTagsModel &)> multiTags;
};

// Where the help commands go.
inline constexpr const char *kWebSiteUrl = "https://www.morvax.com/";
inline constexpr const char *kSupportMailUrl = "mailto:support@morvax.com";

struct HelpDocument {
  unsigned command;
  const char *file;  // below the program folder
};
extern const HelpDocument kHelpDocuments[5];

class TagCommandSet {
 public:
  // ctx and monitor outlive the set.
  TagCommandSet(WindowContext &ctx, TagDialogRunners runners, MonitorController &monitor);

  // The document's commands: New Tag, New Group, Multi Tags, Generate Tags, Monitor, the help
  // commands.
  void RegisterDocumentCommands(mfc::CommandTarget &t);
  // The tag list's command: Properties (on ctx.focusedTag).
  void RegisterListCommands(mfc::CommandTarget &t);

  // Handlers and update rules.
  void OnNewTag();
  bool CanNewTag() const;
  void OnNewGroup();
  bool CanNewGroup() const;
  void OnMultiTags();
  bool CanMultiTags() const;
  void OnGenerateTags();
  bool CanGenerateTags() const;
  void OnProperties();
  bool CanProperties() const;
  void OnMonitor() { m_monitor.Toggle(); }
  void UpdateMonitor(mfc::CCmdUI &ui) const;
  // Opens the document of a help command; a missing file, or one nothing could open, is
  // reported.
  void OnHelpDocument(const char *file);
  void OnOpenUrl(const char *url);

 private:
  OTagGroup *Node() const;
  bool MonitorOn() const;
  WindowContext &m_ctx;
  TagDialogRunners m_runners;
  MonitorController &m_monitor;
};

}  // namespace ui
