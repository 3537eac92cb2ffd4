// The gateways' OPC client: one server made through COM by its class id, one group ("Qorv"),
// a data subscription (the group's IOPCDataCallback connection point, or the two OPC DA 1.0
// stream advises when the server has none), browsing, adding items, reading their data type
// and access rights, writing values a Modbus master sent, and the teardown.
//
// Item records are named by 32-bit client handles from a handle table, so a callback that
// names an unknown handle changes nothing. Callbacks may arrive on any thread of the
// apartment; records and the table are thread-safe. A server that asks to shut down, and a
// disconnect, mark every record bad (quality 0): its value is no longer kept up to date.
// Calls other than the callbacks come from one thread (the gateway window's).
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/object.h"
#include "item_record.h"
#include "opc/opcda.h"

class COpcGatewayClient {
 public:
  COpcGatewayClient(const CLSID &server, DWORD updateRateMs);
  ~COpcGatewayClient();
  COpcGatewayClient(const COpcGatewayClient &) = delete;
  COpcGatewayClient &operator=(const COpcGatewayClient &) = delete;

  // Makes the server, the group and the data subscription. S_OK when all three are there;
  // otherwise the failure, with nothing held and Connected() false.
  HRESULT ConnectServer();
  bool Connected() const { return connected_; }
  // Whether the data subscription goes through the DA 2.0 callback.
  bool UsesDataCallback() const { return da2_; }

  // The qualified item IDs of the server's flat address space, in browse order (every batch
  // of the enumerator, the last and partial one too).
  std::vector<std::string> BrowseItems();

  // Adds an item to the group. The record carries the canonical type; *access the access
  // rights. Null when the item is not added (*hr says why).
  std::shared_ptr<COpcItemRecord> AddItem(const std::string &itemId, DWORD *access,
                                          HRESULT *hr = nullptr);
  // Adds an item of an imported item list: the access path and requested type as listed; the
  // record's type and the access rights are not taken from the add result (the import reads
  // them with ReadItemProperties). The item is then made inactive and active again, so the
  // server sends its value. Null when it is not added.
  std::shared_ptr<COpcItemRecord> AddListedItem(const std::string &itemId,
                                                const std::string &accessPath, VARTYPE requested,
                                                HRESULT *hr = nullptr);
  // Reads the item's canonical data type (property 1) into the record and its access rights
  // (property 5) by property id. False when the server does not give both.
  bool ReadItemProperties(COpcItemRecord &r, DWORD *access);

  // Writes a value to an item, converted to its canonical type. The result is the call's
  // failure, the conversion's, or the item's own error; S_OK when the server took it.
  HRESULT WriteItemValue(const COpcItemRecord &r, const VARIANT &value);

  // Unadvises, removes the items and the group, releases the server; every record is marked
  // bad and dropped from the handle table. Harmless when not connected.
  void Disconnect();

  const CItemHandleTable &Records() const { return *records_; }
  // The server object and the group while connected (no reference is added).
  IOPCServer *Server() const { return server_.get(); }
  IOPCGroupStateMgt *Group() const { return group_.get(); }
  bool ShutdownRequested() const;
  std::u16string ShutdownReason() const;

  // Shared with the sinks (which may outlive a disconnect while a call is in flight).
  struct Shared {
    std::shared_ptr<CItemHandleTable> records;
    std::mutex mu;
    bool shutdown = false;  // [mu]
    std::u16string reason;  // [mu]
  };

 private:
  void Release();
  // The add both item calls share; *result gets the add result of the item.
  std::shared_ptr<COpcItemRecord> Add(const std::string &itemId, const std::string &accessPath,
                                      VARTYPE requested, OPCITEMRESULT *result, HRESULT *hr,
                                      com::ComPtr<IOPCItemMgt> *mgt);

  const CLSID clsid_;
  const DWORD updateRate_;
  std::shared_ptr<CItemHandleTable> records_;
  std::shared_ptr<Shared> shared_;
  com::ComPtr<IOPCServer> server_;
  com::ComPtr<IOPCGroupStateMgt> group_;
  com::ComPtr<IUnknown> dataSink_, shutdownSink_, adviseSink_;
  OPCHANDLE serverGroup_ = 0;
  DWORD shutdownCookie_ = 0, dataCookie_ = 0, writeCookie_ = 0;
  bool connected_ = false;
  bool da2_ = false;
  UINT cfDataTime_ = 0, cfWriteComplete_ = 0;
};
