// The server program's command line (see ui/core/cmdline.h).
#include "ui/core/cmdline.h"

#include <strings.h>

namespace ui {

namespace {

// Answers two separate questions about the arguments: whether they hold a registration word, and
// which switches and file they name. FindRegistrationWord searches the tokens inside each
// argument, while ParseCommandLine compares a switch's whole name. So "-a-RegServer" asks for
// registration in the first and is an unknown switch in the second. Both use IsPathArgument to
// keep paths out, and nothing is remembered between calls.
bool IsDelimiter(char c) { return c == '-' || c == '/' || c == ' ' || c == '\t'; }

bool EqualNoCase(std::string_view a, const char *b) {
  // Equal lengths are required first: strncasecmp would otherwise accept a mere prefix, and the
  // view need not end in a null character.
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

std::vector<std::string> TokenizeCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsDelimiter(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !IsDelimiter(line[i])) ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

bool IsPathArgument(std::string_view arg) {
  size_t lead = arg.find_first_not_of("-/");
  if (lead == std::string_view::npos) return false;
  // "/srv/a.tdb" has a second '/' and is a path; "/a.tdb" has none and is read as a switch.
  return arg.find('/', lead) != std::string_view::npos;
}

RegistrationWord FindRegistrationWord(std::span<const std::string> args) {
  for (const std::string &a : args) {
    if (IsPathArgument(a)) continue;
    for (const std::string &t : TokenizeCommandLine(a)) {
      if (EqualNoCase(t, "UnregServer")) return RegistrationWord::kUnregister;
      if (EqualNoCase(t, "RegServer")) return RegistrationWord::kRegister;
    }
  }
  return RegistrationWord::kNone;
}

CommandLineInfo ParseCommandLine(std::span<const std::string> args) {
  CommandLineInfo info;
  for (const std::string &a : args) {
    bool isSwitch = !a.empty() && (a[0] == '-' || a[0] == '/') && !IsPathArgument(a);
    if (isSwitch) {
      std::string_view name(a);
      // An argument of dashes or slashes alone gives npos, so its full length is removed and the
      // empty name ends among the unknown switches.
      name.remove_prefix(name.find_first_not_of("-/") == std::string_view::npos
                             ? name.size()
                             : name.find_first_not_of("-/"));
      if (EqualNoCase(name, "Embedding")) {
        info.embedding = true;
        info.showSplash = false;
      } else if (EqualNoCase(name, "Automation")) {
        info.automation = true;
        info.showSplash = false;
      } else if (EqualNoCase(name, "Unregister") || EqualNoCase(name, "UnregServer")) {
        info.shellCommand = CommandLineInfo::kAppUnregister;
      } else if (EqualNoCase(name, "nologo")) {
        info.showSplash = false;
      } else if (EqualNoCase(name, "Headless")) {
        info.headless = true;
      } else if (!EqualNoCase(name, "RegServer")) {
        // "RegServer" is left to FindRegistrationWord, so it is not reported as unknown.
        info.unknownSwitches.push_back(a);
      }
      continue;
    }
    if (info.fileName.empty() && !a.empty()) {
      info.fileName = a;
      // An unregister command from an earlier switch is kept even when a file follows.
      if (info.shellCommand == CommandLineInfo::kFileNew)
        info.shellCommand = CommandLineInfo::kFileOpen;
    }
  }
  return info;
}

}  // namespace ui
