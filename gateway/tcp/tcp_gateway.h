// What the TCP gateway's window does, without the window: the settings and item list files,
// Connect (the OPC connection, the kept or newly chosen items, the Modbus TCP slave),
// Disconnect (the slave joined before the tables go, the connection torn down, the item list
// written), the automatic connection at start, the Auto Connect setting, the live edit of an
// item's address and the writes the masters send.
//
// Every call is made on the window thread. Messages go through the prompt service. The slave
// thread hands writes to the session; the window drains them when notified (SetWriteNotify).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "core/slave.h"
#include "mfc/seams.h"
#include "tcp/tcp_item_list.h"
#include "tcp/tcp_settings.h"

// The OPC server the gateway connects to, and the name shown for it.
constexpr CLSID kTcpGatewayServerClsid = {
    0x5A7C19E2, 0x3B04, 0x4D6F, {0x9E, 0x21, 0x47, 0xC8, 0xB0, 0xD3, 0xF6, 0x15}};
constexpr const char *kTcpGatewayServerName = "QUOVIN.Svr.1";
constexpr const char *kTcpGatewayCaption = "MORVAX PelgatTCP";
constexpr const char *kTcpGatewayProgram = "PelgatTCP";
constexpr const char *kConnectFail = "Connect OPC Server fail";

class CTcpGateway {
 public:
  // The Add Items dialog: given the browsed item IDs, the ones ticked (in row order); it
  // refills the item grid itself.
  using ItemChooser = std::function<std::vector<std::string>(const std::vector<std::string> &)>;

  // folder: where Config.ini and TCPItemInfor.csv are. Reads the settings at once.
  CTcpGateway(std::string folder, mfc::PromptService &prompts,
              const CLSID &server = kTcpGatewayServerClsid);
  ~CTcpGateway();
  CTcpGateway(const CTcpGateway &) = delete;
  CTcpGateway &operator=(const CTcpGateway &) = delete;

  const TcpGatewaySettings &Settings() const { return settings_; }
  std::string ConfigPath() const { return folder_ + "/" + kTcpConfigFile; }
  std::string ItemListPath() const { return folder_ + "/" + kTcpItemListFile; }

  // The automatic connection (when the settings ask for it): connect, import the item list,
  // start the slave. The caller ticks Auto Connect and minimises the window. When the server
  // cannot be reached: "Connect OPC Server fail", the list is read without its items and
  // the gateway stays disconnected.
  void AutoConnect();
  // The Connect button: connect, enter the kept mappings again (or map the items that
  // choose() returns when there is none), start the slave. When the server cannot be
  // reached: "Connect OPC Server fail" and nothing more.
  void Connect(const ItemChooser &choose);
  // Stops and joins the slave, writes to the server what the masters sent until then, tears
  // the connection down, writes the item list. Nothing when not connected.
  void Disconnect();
  // Closing the window: Disconnect when connected; the mappings are dropped.
  void Exit();
  // A click on Auto Connect: writes AutoImport.
  void SetAutoConnect(bool on);

  // The address cell of a mapping row was edited (row 0 = first mapping).
  enum class EditResult { kChanged, kUnchanged, kRejected, kNoMapping };
  EditResult EditAddress(size_t row, const std::string &text);

  // Writes every value the masters sent to its item; returns how many were taken.
  size_t DrainWrites();
  // Called on the slave thread after each write is queued (set before any Connect).
  void SetWriteNotify(std::function<void()> notify) { session_.SetWriteNotify(std::move(notify)); }

  bool Connected() const { return connected_; }
  bool SlaveRunning() const { return slave_.Running(); }
  // Why the slave did not start at the last connection ("" when it runs or never started).
  const std::string &SlaveError() const { return slaveError_; }
  // The mappings in list order (the item grid's rows).
  const std::vector<std::unique_ptr<MappingRecord>> &Mappings() {
    return session_.Space().Mappings();
  }
  CGatewaySession &Session() { return session_; }
  int ServedQueries() const { return slave_.Served(); }

 private:
  void Message(const std::string &text);
  void StartSlave();
  // Reads the item list into the mappings; online, each item is added and its range entered.
  void ImportItemList(bool online);
  void ExportItemList();

  const std::string folder_;
  mfc::PromptService &prompts_;
  TcpGatewaySettings settings_;
  CGatewaySession session_;
  CTcpSlaveThread slave_;
  bool connected_ = false;
  std::string slaveError_;
  std::vector<ItemListLine> refused_;  // list lines that could not be placed, written back
};
