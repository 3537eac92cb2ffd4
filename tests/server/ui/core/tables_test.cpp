// The window's menus, accelerators, prompts and tooltips against the product's tables.
#include "ui/core/tables.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Turns a menu into text with one line per entry, so a single string comparison covers order,
// wording, ids, separators and the disabled mark. A failure then prints both menus in full.
std::string Dump(std::span<const ui::MenuEntry> entries) {
  std::ostringstream o;
  for (const ui::MenuEntry &e : entries) {
    switch (e.kind) {
      case ui::MenuEntry::kSeparator:
        o << "---\n";
        break;
      // Submenus are not nested objects. A begin and an end entry bracket their commands in the
      // same flat list, so the dump needs no recursion and shows a missing end mark as a missing
      // "<" line.
      case ui::MenuEntry::kSubMenuBegin:
        o << "> " << e.text << "\n";
        break;
      case ui::MenuEntry::kSubMenuEnd:
        o << "<\n";
        break;
      case ui::MenuEntry::kCommand:
        // The suffix makes the placeholder flag part of the comparison. In the expected text only
        // the recent file entry, 57616, carries it.
        o << e.text << " = " << e.id << (e.disabledPlaceholder ? " (disabled)" : "") << "\n";
    }
  }
  return o.str();
}

}  // namespace

TEST(WindowTables, MenusAreTheProductsMenus) {
  std::ostringstream bar;
  for (const ui::Menu &m : ui::MainMenu()) bar << "[" << m.title << "]\n" << Dump(m.entries);
  // Ids are spelled as numbers rather than through the named constants, so a constant that changes
  // value shows up here as a difference.
  EXPECT_EQ(bar.str(),
            "[&File]\n"
            "&New\tCtrl+N = 57600\n"
            "&Open...\tCtrl+O = 57601\n"
            "&Save\tCtrl+S = 57603\n"
            "Save &As...\tCtrl+A = 57604\n"
            "---\n"
            "Print Setup = 57606\n"
            "Print Preview = 57609\n"
            "Print = 57607\n"
            "---\n"
            "Recent File = 57616 (disabled)\n"
            "---\n"
            "E&xit\tAlt+F4 = 57665\n"
            "[&Add]\n"
            "New &Device...\tCtrl+D = 32772\n"
            "New &Group...\tCtrl+G = 32773\n"
            "New &Tag...\tCtrl+T = 32774\n"
            "---\n"
            "&Search Modules...\tCtrl+M = 32793\n"
            "Generate Ta&gs\tCtrl+A = 32795\n"
            "Multi Tags = 32840\n"
            "[&Edit]\n"
            "Cu&t\tCtrl+X = 57635\n"
            "&Copy\tCtrl+C = 57634\n"
            "&Paste\tCtrl+V = 57637\n"
            "&Delete\tDel = 32785\n"
            "---\n"
            "&Expand Device = 32828\n"
            "Sh&rink Device = 32830\n"
            "---\n"
            "Pr&operties...\tCtrl+Y = 32777\n"
            "[&View]\n"
            "&Monitor\tCtrl+U = 32771\n"
            "---\n"
            "&Status Bar\tCtrl+B = 59393\n"
            "&ToolBar = 59392\n"
            "[Options]\n"
            "Configurate Initial Status = 32838\n"
            "[&Help]\n"
            "&User's Manual\tF1 = 32811\n"
            "> Other Reference\n"
            "OPC Overview = 32822\n"
            "Data Access Custom Interface Standard = 32826\n"
            "Data Access Automation Interface Standard = 32825\n"
            "OPC Common Definitions and Interfaces = 32827\n"
            "<\n"
            "MORVAX O&nline = 32812\n"
            "&Mail MORVAX = 57612\n"
            "---\n"
            "&About QUOVIN_VTA = 57664\n");
  // The context menus have their own texts: the same command, such as 57637, appears here as
  // "&Paste" without the shortcut label it has in the menu bar.
  EXPECT_EQ(Dump(ui::ModuleContextMenu()),
            "&Paste = 57637\n&Delete = 32785\n---\nNew &Group... = 32773\n"
            "New &Tag... = 32774\n---\nPr&operties... = 32777\n");
  // Unlike the module menu, the tag menu offers cut and copy and has no entries for new groups or
  // tags.
  EXPECT_EQ(Dump(ui::TagContextMenu()),
            "C&ut = 57635\n&Copy = 57634\n&Paste = 57637\n&Delete = 32785\n---\n"
            "Pr&operties... = 32777\n");
}

// Each accelerator becomes one line: modifiers in the fixed order Ctrl, Shift, Alt, then the key
// and the command id. Table order counts too. Two keys may share a command, as Ctrl+C and
// Ctrl+Insert both give 57634.
TEST(WindowTables, AcceleratorsAreTheProductsAccelerators) {
  std::ostringstream o;
  for (const ui::Accelerator &a : ui::Accelerators()) {
    if (a.ctrl) o << "Ctrl+";
    if (a.shift) o << "Shift+";
    if (a.alt) o << "Alt+";
    // Only kLetter reads the `letter` field; the other kinds name the key themselves.
    switch (a.key) {
      case ui::Accelerator::kLetter:
        o << a.letter;
        break;
      case ui::Accelerator::kInsert:
        o << "Insert";
        break;
      case ui::Accelerator::kDelete:
        o << "Delete";
        break;
      case ui::Accelerator::kBackspace:
        o << "Backspace";
        break;
      case ui::Accelerator::kF1:
        o << "F1";
        break;
      case ui::Accelerator::kF6:
        o << "F6";
        break;
    }
    o << " " << a.id << "\n";
  }
  EXPECT_EQ(o.str(),
            "Ctrl+N 57600\nCtrl+O 57601\nCtrl+S 57603\nCtrl+I 57606\nCtrl+P 57607\n"
            "Ctrl+R 57609\nCtrl+D 32772\nCtrl+G 32773\nCtrl+T 32774\nCtrl+M 32793\n"
            "Ctrl+C 57634\nCtrl+Insert 57634\nCtrl+X 57635\nShift+Delete 57635\n"
            "Ctrl+V 57637\nShift+Insert 57637\nCtrl+Z 57643\nAlt+Backspace 57643\n"
            "F1 32811\nF6 57680\nShift+F6 57681\n");
}

// Texts are compared exactly, down to the leading space in the 32771 tooltip and the trailing
// space in the 32840 prompt. A change to a text has to be made in the table and here together.
TEST(WindowTables, PromptsAndTooltipsAreTheProductsTexts) {
  struct Row {
    unsigned id;
    const char *prompt, *tooltip;
  };
  // The web and mail tooltips are the two the product leaves open.
  const Row rows[] = {
      {32771, "Monitor tag values", " Monitor tag values"},
      {32772, "Create a new device", "New device"},
      {32773, "Add a new sub-group", "New group"},
      {32774, "Create a new tag", "New tag"},
      {32777, "Edits the current selection's properties", ""},
      {32785, "Deletes the current selection", "Delete"},
      {32793, "Search new modules and generate Tags", "Search modules"},
      {32795, "Gererate tags by program.", "Generate tags"},
      {32811, "User's munual.", "User's manual"},
      {32812, "Visit MORVAX web site.", "MORVAX web site"},
      {32822, "OPC Overview", "OPC Overview"},
      {32825, "Data Access Automation Interface Standard.",
       "Data Access Automation Interface Standard"},
      {32826, "Data Access Custom Interface Standard.", "Data Access Custom Interface Standard"},
      {32827, "OPC Common Definitions and Interfaces.", "OPC Common Definitions and Interfaces"},
      {32828, "Expand all the tree items", "Expand all"},
      {32830, "Shrink all the tree items", "Shrink all"},
      {32840, "Add Multi Modbus Tags ", "Multi Tags"},
      {57600, "Create a new configuration", "New"},
      {57601, "Open an existing configuration", "Open"},
      {57603, "Save the active configuration", "Save"},
      {57604, "Save the active configuration with a new name", "Save As"},
      {57606, "Adjust the print settings.", "Print setup"},
      {57607, "Print current file", "Print"},
      {57609, "Show full page", "Print preview"},
      {57612, "Mail MORVAX service.", "Mail MORVAX"},
      {57616, "Open this configuration", ""},
      {57634, "Copy the selection and put it on the Clipboard", "Copy"},
      {57635, "Cut the selection and put it on the Clipboard", "Cut"},
      {57637, "Insert clipboard contents", "Paste"},
      {57664, "Display program information, version number and copyright", "About OPCServer"},
      {57665, "Quit the application; prompts to save documents", "Exit"},
      {59392, "Show or hide the toolbar.", "Toggle Toolbar"},
      {59393, "Show or hide the status bar", "Toggle StatusBar"},
  };
  // The loop below only proves that each row is in the table. Equal sizes add the other direction,
  // so a command text added to the table without a row here fails.
  ASSERT_EQ(ui::CommandTexts().size(), std::size(rows));
  for (const Row &r : rows) {
    const ui::CommandText *t = ui::FindCommandText(r.id);
    // This must be an ASSERT because the next lines dereference the pointer.
    ASSERT_NE(t, nullptr) << r.id;
    EXPECT_EQ(t->prompt, r.prompt) << r.id;
    EXPECT_EQ(t->tooltip, r.tooltip) << r.id;
  }
  // The sixteen recent file ids, 57616 to 57631, share one prompt. Only 57616 has a row above, so
  // the lookup has to cover the other fifteen itself. 57632 is the first id past the range and
  // finds nothing.
  for (unsigned id = 57616; id <= 57631; ++id)
    EXPECT_EQ(ui::FindCommandText(id)->prompt, "Open this configuration");
  EXPECT_EQ(ui::FindCommandText(57632), nullptr);
  EXPECT_EQ(ui::FindCommandText(32838), nullptr);  // the product gives it no prompt
}

TEST(WindowTables, FixedTextsAndStatusPanes) {
  EXPECT_EQ(ui::FrameTitle(), "MORVAX - QUOVIN_VTA DA Server (Ver 1.16)");
  EXPECT_EQ(ui::kIdlePrompt, "Ready");
  EXPECT_EQ(ui::kTrayTip, "QUOVIN_VTA DA Server 1.16");
  // This constant has the same form as the text NodeTagCountText builds, as the next check shows
  // with "PLC1.Inputs" and 12. If one wording changes, the other should follow.
  EXPECT_EQ(ui::kNodeInfoPaneWidthText, "Device.Group.Group has 16 Tags");
  EXPECT_EQ(ui::NodeTagCountText("PLC1.Inputs", 12), "PLC1.Inputs has 12 Tags");
  EXPECT_EQ(ui::AverageScanTimeText(250), "Avg Scan Time: 250 ms");
  EXPECT_EQ(ui::kExitConfirmText,
            "OPC Clients are currently connected to this server, Exit anyway?");
  EXPECT_EQ(ui::kExitConfirmCaption, "QUOVIN_VTA DA Server");
}

// The limit of 30 applies to the path alone, before the number prefix is added and before each "&"
// is doubled. The finished menu text can therefore be longer than 30.
TEST(WindowTables, RecentFileMenuTextsFitThirtyCharacters) {
  struct Case {
    int index;
    const char *path, *text;
  };
  // The boiler path has 39 characters. Replacing "/home/operator" with "/..." brings it to 29,
  // which fits, whereas keeping "/operator" would give 38. In the next row even "/.../" plus the
  // file name is too long, so the name stands alone, cut at 30. The index counts from 0 and the
  // shown number from 1, so 15 gives "&16". A doubled "&" is how a menu shows a literal one.
  const Case cases[] = {
      {0, "/srv/plant.tdb", "&1 /srv/plant.tdb"},
      {1, "/home/operator/configs/line4/boiler.tdb", "&2 /.../configs/line4/boiler.tdb"},
      {2, "/a/very-long-file-name-for-the-plant-1.tdb", "&3 very-long-file-name-for-the-pl"},
      {3, "/srv/R&D.tdb", "&4 /srv/R&&D.tdb"},
      {15, "relative.tdb", "&16 relative.tdb"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ui::RecentFileMenuText(c.index, c.path), c.text) << c.path;
    // The limit is checked on the abbreviated path because the menu text adds its prefix: the
    // boiler entry is 29 characters of path but 32 in the menu.
    EXPECT_LE(ui::AbbreviatePath(c.path, 30).size(), 30u);
  }
}
