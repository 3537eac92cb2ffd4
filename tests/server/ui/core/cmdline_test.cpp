// The command line: the tokenizer, the registration words and the class library's reading of
// switches and the file name.
#include "ui/core/cmdline.h"

#include <gtest/gtest.h>

using ui::RegistrationWord;

namespace {
// Wraps each token in brackets so that its boundaries show in one string: {"a", "b"} gives
// "[a][b]" while {"a b"} gives "[a b]". An empty vector gives "", and an empty token would show up
// as "[]".
std::string Join(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &t : v) s += "[" + t + "]";
  return s;
}
}  // namespace

TEST(CommandLine, TokenizerSplitsAtDashSlashAndBlanks) {
  struct Case {
    const char *line, *tokens;
  };
  // Runs of separators give no empty tokens: "--x//y - / z" has seven separator characters and
  // blanks but only x, y and z come out. A dash inside a word splits too, and the case of the
  // letters is kept.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"/RegServer", "[RegServer]"},
      {"-regserver", "[regserver]"},
      {"a b\tc", "[a][b][c]"},
      {"--x//y - / z", "[x][y][z]"},
      {"-Embedding plant.tdb", "[Embedding][plant.tdb]"},
      {"x-RegServer/UnregServer", "[x][RegServer][UnregServer]"},
  };
  for (const Case &c : cases) EXPECT_EQ(Join(ui::TokenizeCommandLine(c.line)), c.tokens) << c.line;
}

TEST(CommandLine, TheFirstRegistrationWordDecides) {
  struct Case {
    std::vector<std::string> args;
    RegistrationWord word;
  };
  // The words match without regard to case, and the order of the arguments decides when both
  // occur. The match must be whole, so "RegServer2" and "-Register" count as nothing, yet
  // "x-unregserver" matches because the dash splits it.
  const Case cases[] = {
      {{}, RegistrationWord::kNone},
      {{"RegServer"}, RegistrationWord::kRegister},
      {{"-REGSERVER"}, RegistrationWord::kRegister},
      {{"/regserver"}, RegistrationWord::kRegister},
      {{"plant.tdb", "-Embedding", "rEgSeRvEr"}, RegistrationWord::kRegister},
      {{"/UnregServer", "/RegServer"}, RegistrationWord::kUnregister},
      {{"-RegServer", "-UnregServer"}, RegistrationWord::kRegister},
      {{"x-unregserver"}, RegistrationWord::kUnregister},
      {{"RegServer2"}, RegistrationWord::kNone},
      {{"-Register"}, RegistrationWord::kNone},
      // Paths are file names here, whatever their directories are called.
      {{"/srv/regserver/plant.tdb"}, RegistrationWord::kNone},
      {{"configs/UnregServer"}, RegistrationWord::kNone},
      {{"/srv/regserver/plant.tdb", "/RegServer"}, RegistrationWord::kRegister},
  };
  for (const Case &c : cases) {
    std::string all;
    for (const std::string &a : c.args) all += a + " ";
    EXPECT_EQ(ui::FindRegistrationWord(c.args), c.word) << all;
  }
}

TEST(CommandLine, SwitchesAndTheFileName) {
  using I = ui::CommandLineInfo;
  // The last two fields have defaults so that a row can stop after splash when it expects no
  // headless run and no unknown switches.
  struct Case {
    std::vector<std::string> args;
    I::ShellCommand command;
    const char *file;
    bool byCom, splash;
    bool headless = false;
    std::vector<std::string> unknown = {};
  };
  // The first argument that is no switch becomes the file, so "b.tdb" after "a.tdb" is ignored.
  // Both the COM switches and "-nologo" turn the splash off. Unknown switches are kept as typed,
  // dashes included.
  const Case cases[] = {
      {{}, I::kFileNew, "", false, true},
      {{"plant.tdb"}, I::kFileOpen, "plant.tdb", false, true},
      {{"/srv/plant.tdb"}, I::kFileOpen, "/srv/plant.tdb", false, true},
      {{"-Embedding"}, I::kFileNew, "", true, false},
      {{"/automation", "a.tdb", "b.tdb"}, I::kFileOpen, "a.tdb", true, false},
      {{"-Unregister"}, I::kAppUnregister, "", false, true},
      {{"/unregserver"}, I::kAppUnregister, "", false, true},
      {{"-nologo", "-unknown", "x.tdb"}, I::kFileOpen, "x.tdb", false, false, false, {"-unknown"}},
      {{"-Headless", "x.tdb"}, I::kFileOpen, "x.tdb", false, true, true},
      {{"/HEADLESS", "-Embedding"}, I::kFileNew, "", true, false, true},
      // A path that looks like the switch is the file.
      {{"/srv/headless/x.tdb"}, I::kFileOpen, "/srv/headless/x.tdb", false, true, false},
      // The registration words are no unknown switches (the program acts on them first).
      {{"-RegServer", "--x"}, I::kFileNew, "", false, true, false, {"--x"}},
  };
  for (const Case &c : cases) {
    I info = ui::ParseCommandLine(c.args);
    // The first row has no arguments, so args[0] may be read only after the check for empty.
    EXPECT_EQ(info.shellCommand, c.command) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(info.fileName, c.file);
    EXPECT_EQ(info.StartedByCom(), c.byCom);
    EXPECT_EQ(info.showSplash, c.splash);
    EXPECT_EQ(info.headless, c.headless);
    EXPECT_EQ(info.unknownSwitches, c.unknown);
  }
}
