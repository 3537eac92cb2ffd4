// The server program's command line: the registration words and what the rest of it asks for.
//
// Registration: every argument is split into tokens at '-', '/' and blanks, and a token equal
// to "RegServer" or "UnregServer" in any letter case asks for registration or its removal; the
// first such token decides. On this system arguments are paths too, so an argument that holds a
// '/' after its leading run of '-' and '/' characters ("/srv/regserver/plant.tdb") is a path and
// never a registration word.
//
// The rest, as the class library's parser reads it: an argument that begins with '-' or '/'
// (and is no path, as above) is a switch, its name compared without regard to case:
// "Embedding" and "Automation" mark a start by COM, "Unregister" (or "UnregServer") asks for
// the unregister command, "nologo" switches the splash window off, "Headless" runs the program
// without its window; the first other argument is the configuration file to open.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// The tokens of one raw command line: split at '-', '/', blanks and tabs; empty tokens dropped.
std::vector<std::string> TokenizeCommandLine(std::string_view line);

enum class RegistrationWord { kNone, kRegister, kUnregister };

// The first registration word of the arguments (argv without the program name).
RegistrationWord FindRegistrationWord(std::span<const std::string> args);

// What the class library's parser reads from the arguments.
struct CommandLineInfo {
  enum ShellCommand { kFileNew, kFileOpen, kAppUnregister };
  ShellCommand shellCommand = kFileNew;
  std::string fileName;
  bool embedding = false;
  bool automation = false;
  bool showSplash = true;                    // off for a start by COM and for "nologo"
  bool headless = false;                     // "Headless": no window, the server alone
  std::vector<std::string> unknownSwitches;  // switches nobody knows (ignored)
  bool StartedByCom() const { return embedding || automation; }
};

CommandLineInfo ParseCommandLine(std::span<const std::string> args);

// True for an argument that is a path and so neither a switch nor a registration word.
bool IsPathArgument(std::string_view arg);

}  // namespace ui
