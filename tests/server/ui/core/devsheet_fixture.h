// Shared set-up of the device sheet tests: controls held in maps, prompts that are recorded,
// a document in a private registry with a program folder holding the module databases, and a
// scripted run of the device property sheet.
#pragma once
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "ui/core/device_sheet.h"

namespace devsheettest {

// Dialog controls in maps: texts by id, ints (checks and list indexes) by id. A list's text
// follows its index when rows are given for it.
class MapControls final : public mfc::DialogControls {
 public:
  std::string GetText(int id) const override {
    auto it = texts.find(id);
    return it == texts.end() ? std::string() : it->second;
  }
  void SetText(int id, const std::string &text) override { texts[id] = text; }
  int GetInt(int id) const override {
    auto it = ints.find(id);
    return it == ints.end() ? -1 : it->second;
  }
  void SetInt(int id, int value) override {
    ints[id] = value;
    if (auto r = rows.find(id); r != rows.end())
      texts[id] = value >= 0 && size_t(value) < r->second.size() ? r->second[size_t(value)] : "";
  }
  void Focus(int id) override { focused = id; }
  // Chooses a row of a list by its text (the list's selection handler is the caller's).
  void Choose(int id, const std::string &text) {
    const auto &r = rows.at(id);
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i] == text) return SetInt(id, int(i));
    throw std::runtime_error("no row " + text);
  }
  std::map<int, std::string> texts;
  std::map<int, int> ints;
  std::map<int, std::vector<std::string>> rows;
  int focused = 0;
};

inline std::vector<std::string> RowsOf(ui::devsheet::Rows rows) {
  return std::vector<std::string>(rows.begin(), rows.end());
}

// Controls of the serial-module page with its model lists.
inline MapControls VelkControls() {
  using namespace ui::devsheet;
  MapControls c;
  c.rows[kIdList3K] = RowsOf(Models3K());
  c.rows[kIdListController] = RowsOf(ModelsController());
  c.rows[kIdList5K] = RowsOf(Models5K());
  c.rows[kIdList53K] = RowsOf(Models53K());
  c.rows[kIdListRf] = RowsOf(ModelsRf());
  return c;
}

inline MapControls KolbusControls() {
  MapControls c;
  c.rows[ui::devsheet::kIdKolbusModel] = RowsOf(ui::devsheet::ModelsKolbus());
  return c;
}

// Records every prompt and answers OK.
class RecordingPrompts final : public mfc::PromptService {
 public:
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    texts.push_back(p.text);
    return mfc::PromptAnswer::kOk;
  }
  std::vector<std::string> texts;
};

inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A document with the default ports, in a registry of its own, whose program folder has the
// module databases.
struct DocFixture {
  testenv::ScopedRegistry registry;
  testenv::TempDir folder;
  CDoc doc;
  DocFixture() {
    doc.OnNewDocument();
    doc.m_programFolder = folder.path() + "/";
    WriteFile(folder.file("module.ini"),
              "[3493]\r\nDI=0\r\nDO=0\r\nAI=8\r\nAO=0\r\nCounter=0\r\n"
              "[RF6497]\r\nDI=4\r\nDO=4\r\nAI=2\r\nAO=0\r\nCounter=2\r\n"
              "[5493]\r\nAI=8\r\n[5294]\r\nDI=16\r\nDO=16\r\nSlots=8\r\n");
    WriteFile(folder.file("module_Kolbus.ini"), "[6421]\r\nDI=16\r\nDO=0\r\n");
  }
  ODevice *AddTop(const std::string &name, const std::string &module, DeviceKind kind) {
    auto *d = new ODevice;
    d->m_name = name;
    d->m_pParams->m_moduleName = module;
    d->m_pParams->m_kind = kind;
    CLockGuard lock(g_configTreeLock);
    d->m_parent = &doc.m_root;
    doc.m_root.m_groups.push_back(d);
    return d;
  }
  std::vector<std::string> TopNames() {
    std::vector<std::string> n;
    CLockGuard lock(g_configTreeLock);
    for (OTagGroup *g : doc.m_root.m_groups) n.push_back(g->m_name);
    return n;
  }
};

// The three pages' controls of one scripted sheet, initialised from the last page to the
// first as the sheet does.
struct ScriptedSheet {
  ui::devsheet::DeviceSheetModel &sheet;
  MapControls velk = VelkControls(), kolbus = KolbusControls(), modbus;
  RecordingPrompts prompts;
  explicit ScriptedSheet(ui::devsheet::DeviceSheetModel &s) : sheet(s) {
    for (size_t i = sheet.PageCount(); i-- > 0;)
      sheet.Page(i).OnInitDialog(ControlsOf(sheet.Page(i)));
    sheet.Start();
  }
  MapControls &ControlsOf(ui::devsheet::DevicePageModel &page) {
    if (dynamic_cast<ui::devsheet::KolbusPageModel *>(&page)) return kolbus;
    if (dynamic_cast<ui::devsheet::ModbusPageModel *>(&page)) return modbus;
    return velk;
  }
  template <class Page>
  Page &Find() {
    for (size_t i = 0; i < sheet.PageCount(); ++i)
      if (auto *p = dynamic_cast<Page *>(&sheet.Page(i))) return *p;
    throw std::runtime_error("no such page");
  }
  ui::devsheet::VelkPageModel &Velk() { return Find<ui::devsheet::VelkPageModel>(); }
  ui::devsheet::KolbusPageModel &Kolbus() { return Find<ui::devsheet::KolbusPageModel>(); }
  ui::devsheet::ModbusPageModel &Modbus() { return Find<ui::devsheet::ModbusPageModel>(); }
  // Presses OK: true when the sheet closed.
  bool Ok() { return sheet.Ok(&prompts); }
};

}  // namespace devsheettest
