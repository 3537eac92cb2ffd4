#include "tcp/tcp_gateway.h"

#include "core/value_codec.h"
#include "win32/trace.h"

CTcpGateway::CTcpGateway(std::string folder, mfc::PromptService &prompts, const CLSID &server)
    : folder_(std::move(folder)),
      prompts_(prompts),
      settings_(ReadSettingsRecord(folder_ + "/" + kTcpConfigFile)),
      session_(server, static_cast<DWORD>(settings_.updateRate)),
      slave_(session_.Engine()) {}

CTcpGateway::~CTcpGateway() {
  slave_.Stop();
  session_.Disconnect();
}

void CTcpGateway::Message(const std::string &text) {
  mfc::Prompt p;
  p.text = text;
  p.caption = kTcpGatewayCaption;
  p.icon = mfc::PromptIcon::kExclamation;
  prompts_.Ask(p);
}

void CTcpGateway::StartSlave() {
  slaveError_.clear();
  std::string why;
  if (!slave_.Start(settings_.bindAddress, settings_.port, &why)) {
    slaveError_ = "The Modbus TCP slave cannot listen on " + why;
    Message(slaveError_);
  }
}

void CTcpGateway::AutoConnect() {
  if (connected_) return;
  session_.Space().CreateTables();
  const HRESULT hr = session_.Client().ConnectServer();
  if (FAILED(hr)) QTRACE(kTraceOpc, "PelgatTCP: server not connected (0x%08x)", unsigned(hr));
  ImportItemList();
  connected_ = true;
  StartSlave();
}

void CTcpGateway::Connect(const ItemChooser &choose) {
  if (connected_) return;
  const HRESULT hr = session_.Client().ConnectServer();
  std::vector<std::string> browsed;
  if (SUCCEEDED(hr)) browsed = session_.Client().BrowseItems();
  std::vector<std::string> chosen;
  if (Mappings().empty() && choose) chosen = choose(browsed);
  std::vector<std::string> refused;
  if (FAILED(session_.Connect(chosen, &refused))) {
    // No server: the window counts as connected, without tables; every item fails.
    session_.Space().CreateTables();
    for (const auto &m : Mappings()) Message("Add item " + m->itemId + " fail");
    for (const auto &id : chosen) Message("Add item " + id + " fail");
  }
  connected_ = true;
  StartSlave();
}

void CTcpGateway::Disconnect() {
  if (!connected_) return;
  slave_.Stop();  // joined: nothing reads the tables any more
  connected_ = false;
  session_.Disconnect();
  ExportItemList();
}

void CTcpGateway::Exit() {
  Disconnect();
  session_.Space().ClearMappings();
}

void CTcpGateway::SetAutoConnect(bool on) { WriteAutoImport(ConfigPath(), on); }

CTcpGateway::EditResult CTcpGateway::EditAddress(size_t row, const std::string &text) {
  auto &space = session_.Space();
  if (row >= space.Mappings().size()) return EditResult::kNoMapping;
  MappingRecord *m = space.Mappings()[row].get();
  int area = -1;
  uint32_t first = 0;
  if (!ParseModbusAddress(text, &area, &first) || area != m->area) {
    Message("Modbus address range error");
    return EditResult::kRejected;
  }
  if (first == m->first) return EditResult::kUnchanged;
  const uint32_t last = m->last + first - m->first;
  if (last >= first && last > kLastAddress) {
    Message("Modbus address range error");
    return EditResult::kRejected;
  }
  if (!space.MoveMapping(m, first, last)) {
    Message("Duplicate modbus address is not permitted");
    return EditResult::kRejected;
  }
  return EditResult::kChanged;
}

size_t CTcpGateway::DrainWrites() {
  size_t n = 0;
  for (const auto &f : session_.DrainWrites(&n))
    QTRACE(kTraceOpc, "PelgatTCP: write to %s failed (0x%08x)", f.itemId.c_str(), unsigned(f.hr));
  return n;
}

void CTcpGateway::ImportItemList() {
  auto &space = session_.Space();
  space.ClearMappings();
  std::vector<ItemListLine> lines;
  switch (ReadItemList(ItemListPath(), &lines)) {
    case ItemListRead::kMissing:
      Message("File does not exist");
      return;
    case ItemListRead::kBadHeader:
      Message("File header failure");
      return;
    case ItemListRead::kOk:
      break;
  }
  for (const ItemListLine &l : lines) {
    auto m = std::make_unique<MappingRecord>();
    if (!ParseModbusAddress(l.addressText, &m->area, &m->first)) continue;
    DWORD access = 0;
    HRESULT hr = S_OK;
    auto r = session_.Client().AddItem(l.itemId, &access, &hr);
    if (!r) {
      // A call that failed as a whole is reported; an item the server refused is not.
      if (!session_.Client().Connected() || hr == E_FAIL) Message("Add item " + l.itemId + " fail");
      continue;
    }
    m->access = access;
    m->itemId = l.itemId;
    m->typeName = TypeNameOf(r->CanonicalType());
    m->addressText = FormatModbusAddress(m->area, m->first);
    m->last = ImportedLastAddress(r->CanonicalType(), m->first);
    m->SetItem(r);
    uint32_t clash = 0;
    if (!space.Adopt(std::move(m), &clash))
      Message("Duplicate modbus address " + l.addressText + " is not permitted");
  }
}

void CTcpGateway::ExportItemList() {
  if (Mappings().empty()) return;
  std::string why;
  if (!WriteItemList(ItemListPath(), Mappings(), &why)) {
    QTRACE(kTraceOpc, "PelgatTCP: %s not written: %s", ItemListPath().c_str(), why.c_str());
    Message("Create file fail");
  }
}
