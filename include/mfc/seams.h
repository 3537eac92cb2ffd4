// Seams for what a window asks of the user and of the desktop: message boxes, and opening a
// web address or a document with the program the desktop chooses. The Qt forms are in
// mfcqt/seams.h; tests give scripted ones.
#pragma once
#include <string>

namespace mfc {

enum class PromptIcon { kNone, kInformation, kExclamation, kStop, kQuestion };
enum class PromptButtons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class PromptAnswer { kOk, kCancel, kYes, kNo };

struct Prompt {
  std::string text;
  std::string caption;
  PromptButtons buttons = PromptButtons::kOk;
  PromptIcon icon = PromptIcon::kNone;
};

class PromptService {
 public:
  virtual ~PromptService() = default;
  // Shows the message modally on the window thread and returns the button pressed; a box
  // closed without a button answers kCancel (kNo for Yes/No boxes).
  virtual PromptAnswer Ask(const Prompt &prompt) = 0;
};

class ShellService {
 public:
  virtual ~ShellService() = default;
  // Opens an http(s) or mailto address in the desktop's program for it. False on failure.
  virtual bool OpenUrl(const std::string &url) = 0;
  // Opens an existing local file with the desktop's program for its type. The path is passed
  // as a file, never through a shell. False when the file does not exist or nothing opened it.
  virtual bool OpenFile(const std::string &path) = 0;
};

}  // namespace mfc
