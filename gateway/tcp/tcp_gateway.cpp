/*
 * Links an OPC server to Modbus TCP masters: mappings held in the session's space tie items to
 * address ranges, and the slave serves them through the session's engine. AutoConnect builds the
 * mappings from the list file, while Connect reuses the kept ones or maps newly chosen items; both
 * start the slave last, when the tables are ready. Disconnect runs the other way and saves the
 * list at its end. List lines that cannot be placed wait in refused_, so that saving does not lose
 * them.
 */
#include "tcp/tcp_gateway.h"

#include "core/value_codec.h"
#include "win32/trace.h"

namespace {
// The errors a server gives one item of an add (the call itself went through).
bool IsItemError(HRESULT hr) {
  // ImportItemList stays silent for these codes and keeps the mapping without an item; another
  // failure of the add brings up a message.
  return hr == OPC_E_INVALIDITEMID || hr == OPC_E_UNKNOWNITEMID || hr == OPC_E_BADTYPE ||
         hr == OPC_E_UNKNOWNPATH || hr == OPC_E_INVALIDFILTER;
}
}  // namespace

// Relies on the members' declaration order: folder_ names the settings file, settings_ gives
// session_ its update rate, and session_ supplies the engine slave_ works on.
CTcpGateway::CTcpGateway(std::string folder, mfc::PromptService &prompts, const CLSID &server)
    : folder_(std::move(folder)),
      prompts_(prompts),
      settings_(ReadSettingsRecord(folder_ + "/" + kTcpConfigFile)),
      session_(server, static_cast<DWORD>(settings_.updateRate)),
      slave_(session_.Engine()) {}

CTcpGateway::~CTcpGateway() {
  // The slave thread uses the session's engine, so it has to end before the connection goes.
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
  // Cleared first, so a failure from an earlier connection is not shown after a good start. A
  // failed start leaves the OPC connection up.
  slaveError_.clear();
  std::string why;
  if (!slave_.Start(settings_.bindAddress, settings_.port, &why)) {
    slaveError_ = "The Modbus TCP slave cannot listen on " + why;
    Message(slaveError_);
  }
}

void CTcpGateway::AutoConnect() {
  if (connected_) return;
  const HRESULT hr = session_.Client().ConnectServer();
  if (FAILED(hr)) {
    // The list is still read, so the grid shows it and the next Connect serves it.
    QTRACE(kTraceOpc, "PelgatTCP: server not connected (0x%08x)", unsigned(hr));
    Message(kConnectFail);
    ImportItemList(false);
    return;
  }
  // The import enters address ranges into these tables, so they must exist before it runs.
  session_.Space().CreateTables();
  ImportItemList(true);
  connected_ = true;
  StartSlave();
}

void CTcpGateway::Connect(const ItemChooser &choose) {
  if (connected_) return;
  const HRESULT hr = session_.Connect({});
  if (FAILED(hr)) {
    QTRACE(kTraceOpc, "PelgatTCP: server not connected (0x%08x)", unsigned(hr));
    Message(kConnectFail);
    return;
  }
  connected_ = true;
  if (Mappings().empty() && choose) {
    const std::vector<std::string> chosen = choose(session_.Client().BrowseItems());
    session_.MapNewItems(chosen);
  }
  StartSlave();
}

void CTcpGateway::Disconnect() {
  if (!connected_) return;
  slave_.Stop();  // joined: nothing reads the tables any more
  DrainWrites();  // what the masters sent (and were answered for) before the slave stopped
  // The drain comes before this point because the values can reach the server just while the
  // session is connected. The mappings outlive the disconnect, ready for the export below and the
  // next Connect.
  connected_ = false;
  session_.Disconnect();
  ExportItemList();
}

void CTcpGateway::Exit() {
  Disconnect();
  // Dropped after Disconnect, which saves them; cleared earlier, the export would find nothing and
  // return without writing.
  session_.Space().ClearMappings();
  refused_.clear();
}

void CTcpGateway::SetAutoConnect(bool on) { WriteAutoImport(ConfigPath(), on); }

CTcpGateway::EditResult CTcpGateway::EditAddress(size_t row, const std::string &text) {
  auto &space = session_.Space();
  if (row >= space.Mappings().size()) return EditResult::kNoMapping;
  MappingRecord *m = space.Mappings()[row].get();
  int area = -1;
  uint32_t first = 0;
  // An address that parses but lies in another area is refused too: an edit moves an item within
  // its own area.
  if (!ParseModbusAddress(text, &area, &first) || area != m->area) {
    Message("Modbus address range error");
    return EditResult::kRejected;
  }
  if (first == m->first) return EditResult::kUnchanged;
  // Shifts the end by as much as the start, which keeps the length: a range 4 to 7 moved to 10
  // ends at 7 + 10 - 4 = 13.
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
  // A failed write is traced without a message, and the loop goes on to the next failure.
  for (const auto &f : session_.DrainWrites(&n))
    QTRACE(kTraceOpc, "PelgatTCP: write to %s failed (0x%08x)", f.itemId.c_str(), unsigned(f.hr));
  return n;
}

void CTcpGateway::ImportItemList(bool online) {
  auto &space = session_.Space();
  space.ClearMappings();
  refused_.clear();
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
    if (!ParseModbusAddress(l.addressText, &m->area, &m->first)) {
      refused_.push_back(l);
      continue;
    }
    // A default taken from the area; when the server accepts the item, its own access rights and
    // canonical type replace this and the type named in the file.
    m->access = m->area == kAreaCoils || m->area == kAreaHoldingRegisters ? kAccessReadWrite
                                                                          : kAccessReadOnly;
    m->itemId = l.itemId;
    m->typeName = l.typeName;
    m->addressText = FormatModbusAddress(m->area, m->first);
    VARTYPE vt = TypeOfTypeName(l.typeName);
    std::shared_ptr<COpcItemRecord> r;
    if (online) {
      DWORD access = 0;
      HRESULT hr = S_OK;
      r = session_.Client().AddItem(l.itemId, &access, &hr);
      if (r) {
        m->access = access;
        vt = r->CanonicalType();
        m->typeName = TypeNameOf(vt);
      } else if (!IsItemError(hr)) {
        Message("Add item " + l.itemId + " fail");
      }
    }
    // Computed after the add, since the type the server reports decides how many addresses the
    // item takes.
    m->last = ImportedLastAddress(vt, m->first);
    if (m->last >= m->first && m->last > kLastAddress) {
      refused_.push_back(l);
      continue;
    }
    m->SetItem(r);
    MappingRecord *kept = space.AddMapping(std::move(m));
    // Without an item from the server the range is not entered, so such a mapping is listed but
    // takes no address from a later one.
    if (r && !space.Enter(kept)) {
      // Kept in the list (and written back), but not served: the earlier item keeps the
      // address.
      kept->SetItem(nullptr);
      Message("Duplicate modbus address " + l.addressText + " is not permitted");
    }
  }
}

void CTcpGateway::ExportItemList() {
  // With nothing to save, the file on disk stays as it is instead of being replaced by an empty
  // list.
  if (Mappings().empty() && refused_.empty()) return;
  if (!WriteItemList(ItemListPath(), Mappings(), refused_)) {
    QTRACE(kTraceOpc, "PelgatTCP: %s not written", ItemListPath().c_str());
    Message("Create file fail");
  }
}
