// The tag clipboard and drags in Qt: the MIME data that carries a list of tags (and, for a
// drag inside the program, which of its tags the drop placed, so a move takes only those away
// from their node), the clipboard's Copy, and the document's Paste command.
#pragma once
#include <QMimeData>
#include <string>
#include <vector>

#include "mfc/command.h"
#include "ui/core/clipboard_codec.h"

namespace ui {

struct WindowContext;

// The tags of a copy or a drag, encoded, with their source tags for the drop to answer.
class TagMimeData : public QMimeData {
 public:
  explicit TagMimeData(std::vector<ORS485Tag *> sources);
  const std::vector<ORS485Tag *> &Sources() const { return m_sources; }
  // Set by a drop in this program: what the merge did with each tag (by index).
  void SetDropResult(const MergeResult &r) const { m_result = r; }
  const MergeResult &DropResult() const { return m_result; }

 private:
  std::vector<ORS485Tag *> m_sources;  // [window] valid during the drag only
  mutable MergeResult m_result;
};

// True when data offers the tag format.
bool HasTagList(const QMimeData *data);
// The tags that data carries, new and owned by the caller; empty with *error when the data
// offers no tag list or is refused.
TagList ReadTagList(const QMimeData *data, std::string *error);
// Puts tags (in order) on the system clipboard in the tag format, replacing its contents.
void CopyTagsToClipboard(const std::vector<ORS485Tag *> &tags);

// The Copying Tag dialog as the clash resolver, its dialogs parented to parent.
ClashResolver DialogClashResolver(QWidget *parent);

// Registers Paste (kEditPaste) on target, the document's: enabled while the clipboard offers
// the format and the document has a current node; merges the clipboard's tags into the
// current node through resolve (the dialog when empty), then tells the views (hint 2) and
// marks the document modified, also after a cancel. Data that cannot be read is reported
// through ctx.prompts and changes nothing.
void RegisterTagPasteCommand(mfc::CommandTarget &target, WindowContext &ctx,
                             ClashResolver resolve = {});

// The message of data that cannot be read as tags.
std::string TagReadErrorText(const std::string &why);

}  // namespace ui
