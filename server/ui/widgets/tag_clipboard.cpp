// The tag clipboard in Qt (see ui/widgets/tag_clipboard.h).
#include "ui/widgets/tag_clipboard.h"

#include <QApplication>
#include <QClipboard>

#include "tagdb/document/document.h"
#include "ui/core/ids.h"
#include "ui/widgets/copying_tag_dialog.h"
#include "ui/widgets/window_context.h"

namespace ui {

// Moves lists of tags through MIME data as encoded bytes, for drags and for the clipboard. A
// drag's data also keeps the source pointers, while a clipboard copy holds bytes alone. Reading
// checks the format first and then decodes new tags, which Paste hands to MergeTags together with
// a resolver for name clashes.
TagMimeData::TagMimeData(std::vector<ORS485Tag *> sources) : m_sources(std::move(sources)) {
  // Reads the member, since the parameter has already been moved from.
  std::string bytes = EncodeTagList(m_sources);
  setData(kTagMimeType, QByteArray(bytes.data(), qsizetype(bytes.size())));
}

bool HasTagList(const QMimeData *data) { return data && data->hasFormat(kTagMimeType); }

TagList ReadTagList(const QMimeData *data, std::string *error) {
  if (!HasTagList(data)) {
    // The caller may pass null when it doesn't need the reason.
    if (error) *error = "no tag list";
    return {};
  }
  QByteArray bytes = data->data(kTagMimeType);
  return DecodeTagList(std::string_view(bytes.constData(), size_t(bytes.size())), error);
}

void CopyTagsToClipboard(const std::vector<ORS485Tag *> &tags) {
  // The clipboard takes a plain copy: the source pointers mean nothing once the copy outlives
  // the tags.
  auto *data = new QMimeData;
  std::string bytes = EncodeTagList(tags);
  data->setData(kTagMimeType, QByteArray(bytes.data(), qsizetype(bytes.size())));
  // The clipboard takes ownership of data, so it must not be deleted here.
  QApplication::clipboard()->setMimeData(data);
}

ClashResolver DialogClashResolver(QWidget *parent) {
  // Captures the bare pointer, so parent must outlive the resolver. Each clash gets a dialog of
  // its own.
  return [parent](const ORS485Tag &incoming, const ORS485Tag &existing) {
    CopyingTagDialog dialog(incoming, existing, parent);
    return dialog.Ask();
  };
}

std::string TagReadErrorText(const std::string &why) {
  return "The tags cannot be read: " + why + ".";
}

void RegisterTagPasteCommand(mfc::CommandTarget &target, WindowContext &ctx,
                             ClashResolver resolve) {
  target.OnCommand(
      ids::kEditPaste,
      [&ctx, resolve] {
        // Read when the command runs, not when it is registered; ctx is held by reference and must
        // outlive the command.
        CDoc *doc = ctx.doc;
        std::string why;
        TagList tags = ReadTagList(QApplication::clipboard()->mimeData(), &why);
        // An empty list without a reason ends quietly; either way the document stays unmodified.
        if (tags.empty()) {
          if (!why.empty() && ctx.prompts)
            ctx.prompts->Ask({TagReadErrorText(why), "QUOVIN_VTA DA Server",
                              mfc::PromptButtons::kOk, mfc::PromptIcon::kExclamation});
          return;
        }
        MergeTags(std::move(tags), doc->m_pSelection,
                  resolve ? resolve : DialogClashResolver(ctx.window));
        doc->UpdateAllViews(kHintTagsChanged);
        doc->SetModifiedFlag(true);
      },
      [&ctx](mfc::CCmdUI &ui) {
        // Tests only the format, so damaged contents show up when Paste runs.
        ui.Enable(ctx.doc && ctx.doc->m_pSelection &&
                  HasTagList(QApplication::clipboard()->mimeData()));
      });
}

}  // namespace ui
