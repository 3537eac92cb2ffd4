/*
 * Runs the connection to one OPC server: creates it, adds a group, subscribes to data, adds items,
 * writes values and takes it all down again. Values arrive through sink objects that find the
 * record by its client handle and update it. The sinks reach the client's state through a shared
 * block, so one that the server still holds does not depend on the client object being alive.
 * ConnectServer tries the connection-point callback first and falls back to data-object streams.
 * Items can be added once a group exists, and Disconnect undoes whatever part of the connection
 * was made.
 */
#include "opc_client.h"

#include <thread>

#include "com/objbase.h"
#include "com/objidl.h"
#include "com/ocidl.h"
#include "com/taskmem.h"
#include "com/utf.h"
#include "opc_stream.h"
#include "win32/trace.h"

namespace {

// Given to the server as the client's handle for the group. The sinks ignore the group handle they
// get back, since items are found by their own handles.
constexpr OPCHANDLE kClientGroup = 1324;

void MarkAllBad(CItemHandleTable &t) {
  // Works on the copy from All, so the table's lock is not held while each record takes its own.
  for (auto &kv : t.All()) kv.second->MarkBad();
}

class CDataCallback : public com::Object<CDataCallback, IOPCDataCallback> {
 public:
  explicit CDataCallback(std::shared_ptr<COpcGatewayClient::Shared> s) : s_(std::move(s)) {}
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *h, VARIANT *v,
                       WORD *q, FILETIME *t, HRESULT *e) override {
    Take(count, h, v, q, t, e);
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *h, VARIANT *v,
                         WORD *q, FILETIME *t, HRESULT *e) override {
    Take(count, h, v, q, t, e);
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

 private:
  // Serves data changes and completed reads alike. The error array may be null, the other four
  // must be there. An item whose own result failed keeps its previous value, quality and time.
  void Take(DWORD count, OPCHANDLE *h, VARIANT *v, WORD *q, FILETIME *t, HRESULT *e) {
    if (!h || !v || !q || !t) return;
    for (DWORD i = 0; i < count; ++i) {
      if (e && FAILED(e[i])) continue;
      // A handle no longer in the table is passed over. Update copies the VARIANT, so the server's
      // array is not needed afterwards.
      if (auto r = s_->records->Find(h[i])) r->Update(v[i], q[i], t[i]);
    }
  }
  com::ModuleObject module_;
  std::shared_ptr<COpcGatewayClient::Shared> s_;
};

class CShutdownSink : public com::Object<CShutdownSink, IOPCShutdown> {
 public:
  explicit CShutdownSink(std::shared_ptr<COpcGatewayClient::Shared> s) : s_(std::move(s)) {}
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    {
      // The lock ends with the block, so it is not held while the records are marked. Nothing is
      // released here; taking the connection down is left to Disconnect.
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->shutdown = true;
      s_->reason = reason ? reason : u"";
    }
    MarkAllBad(*s_->records);
    return S_OK;
  }

 private:
  com::ModuleObject module_;
  std::shared_ptr<COpcGatewayClient::Shared> s_;
};

class CAdviseSink : public com::Object<CAdviseSink, IAdviseSink> {
 public:
  CAdviseSink(std::shared_ptr<COpcGatewayClient::Shared> s, UINT cfDataTime)
      : s_(std::move(s)), cfDataTime_(cfDataTime) {}
  void OnDataChange(FORMATETC *f, STGMEDIUM *m) override {
    // The stream is read from global memory, so a medium of another kind or without a handle is
    // ignored.
    if (!f || !m || m->tymed != TYMED_HGLOBAL || !m->hGlobal) return;
    const auto *p = static_cast<const BYTE *>(GlobalLock(m->hGlobal));
    if (!p) return;
    if (f->cfFormat == cfDataTime_) {
      const size_t size = GlobalSize(m->hGlobal);
      // The reader gets the block's size along with its address and hands over handle, quality,
      // time and value for an item. A negative result is traced and has no other effect here.
      const int n = ReadDataTimeStream(
          p, size, [&](OPCHANDLE h, WORD q, const FILETIME &t, const VARIANT &v) {
            if (auto r = s_->records->Find(h)) r->Update(v, q, t);
          });
      if (n < 0) QTRACE(kTraceOpc, "data stream of %zu bytes refused", size);
    }
    // Write-complete streams are taken and ignored.
    GlobalUnlock(m->hGlobal);
  }
  void OnViewChange(DWORD, LONG) override {}
  void OnRename(IUnknown *) override {}
  void OnSave() override {}
  void OnClose() override {}

 private:
  std::shared_ptr<COpcGatewayClient::Shared> s_;
  UINT cfDataTime_;
};

template <class I>
HRESULT FindPoint(IUnknown *container, REFIID iid, com::ComPtr<IConnectionPoint> *cp) {
  // A failure tells the caller that the server or group offers no such callback. ConnectServer
  // accepts that for shutdown notices and takes it as the reason to use streams for data.
  com::ComPtr<IConnectionPointContainer> cpc;
  HRESULT hr = container->QueryInterface(IID_IConnectionPointContainer, cpc.put_void());
  if (FAILED(hr)) return hr;
  return cpc->FindConnectionPoint(iid, cp->put());
}

}  // namespace

COpcGatewayClient::COpcGatewayClient(const CLSID &server, DWORD updateRateMs)
    : clsid_(server),
      updateRate_(updateRateMs),
      records_(std::make_shared<CItemHandleTable>()),
      shared_(std::make_shared<Shared>()) {
  // The sinks and the client work on the same handle table, so an item added later is known to the
  // sinks at once.
  shared_->records = records_;
  // A registered format gets its number at run time; the name is what client and server have in
  // common.
  cfDataTime_ = RegisterClipboardFormatA("OPCSTMFORMATDATATIME");
  cfWriteComplete_ = RegisterClipboardFormatA("OPCSTMFORMATWRITECOMPLETE");
  // The sinks are made once and used again by each later ConnectServer.
  dataSink_ = com::ComPtr<IUnknown>(static_cast<IOPCDataCallback *>(new CDataCallback(shared_)));
  shutdownSink_ = com::ComPtr<IUnknown>(static_cast<IOPCShutdown *>(new CShutdownSink(shared_)));
  adviseSink_ =
      com::ComPtr<IUnknown>(static_cast<IAdviseSink *>(new CAdviseSink(shared_, cfDataTime_)));
}

COpcGatewayClient::~COpcGatewayClient() { Disconnect(); }

bool COpcGatewayClient::ShutdownRequested() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->shutdown;
}

std::u16string COpcGatewayClient::ShutdownReason() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->reason;
}

void COpcGatewayClient::Release() {
  // Drops pointers and cookies without unsubscribing, so it is enough by itself only while nothing
  // is subscribed. Otherwise Disconnect has to withdraw the subscriptions first.
  group_.reset();
  server_.reset();
  connected_ = false;
  da2_ = false;
  shutdownCookie_ = dataCookie_ = writeCookie_ = 0;
}

HRESULT COpcGatewayClient::ConnectServer() {
  if (connected_) return S_OK;
  {
    // A shutdown notice from an earlier connection must not be taken for one about the new
    // connection.
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->shutdown = false;
    shared_->reason.clear();
  }
  com::ComPtr<IUnknown> unk;
  HRESULT hr = CoCreateInstance(clsid_, nullptr, 0x17, IID_IUnknown, unk.put_void());
  if (FAILED(hr) || !unk) {
    QTRACE(kTraceOpc, "gateway: server not created (0x%08x)", unsigned(hr));
    // Success without an object becomes E_FAIL, so the caller can go by the result alone.
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = unk->QueryInterface(IID_IOPCServer, server_.put_void());
  if (FAILED(hr)) {
    // No subscription exists yet, so Release is enough here.
    Release();
    return hr;
  }
  // The shutdown notification is optional.
  com::ComPtr<IConnectionPoint> cp;
  // Cookie 0 stands for no subscription, and Disconnect tests for it before it calls Unadvise.
  if (SUCCEEDED(FindPoint<IOPCShutdown>(server_.get(), IID_IOPCShutdown, &cp)) &&
      FAILED(cp->Advise(shutdownSink_.get(), &shutdownCookie_)))
    shutdownCookie_ = 0;
  DWORD revised = 0;
  // The group starts active with the wanted update rate. The server may settle on another one,
  // which comes back in revised and is not used further. serverGroup_ is kept because RemoveGroup
  // needs it.
  hr = server_->AddGroup(u"Qorv", TRUE, updateRate_, kClientGroup, nullptr, nullptr, 0,
                         &serverGroup_, &revised, IID_IOPCGroupStateMgt,
                         reinterpret_cast<LPUNKNOWN *>(group_.put()));
  if (FAILED(hr) || !group_) {
    QTRACE(kTraceOpc, "gateway: AddGroup failed (0x%08x)", unsigned(hr));
    // When no group came back, Disconnect takes its second branch and withdraws just the shutdown
    // subscription.
    Disconnect();
    return FAILED(hr) ? hr : E_FAIL;
  }
  com::ComPtr<IConnectionPoint> dcp;
  if (SUCCEEDED(FindPoint<IOPCDataCallback>(group_.get(), IID_IOPCDataCallback, &dcp)) &&
      SUCCEEDED(dcp->Advise(dataSink_.get(), &dataCookie_))) {
    // Records which kind of subscription was made, so that Disconnect withdraws it the same way.
    da2_ = true;
    connected_ = true;
    return S_OK;
  }
  // OPC DA 1.0: the write-complete and the data-with-time streams.
  com::ComPtr<IDataObject> data;
  com::ComPtr<IAdviseSink> sink;
  hr = group_->QueryInterface(IID_IDataObject, data.put_void());
  // From here each step runs only if the one before it succeeded, so hr ends up as the first
  // failure.
  if (SUCCEEDED(hr)) hr = adviseSink_->QueryInterface(IID_IAdviseSink, sink.put_void());
  if (SUCCEEDED(hr)) {
    FORMATETC f{CLIPFORMAT(cfWriteComplete_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    hr = data->DAdvise(&f, ADVF_PRIMEFIRST, sink.get(), &writeCookie_);
  }
  if (SUCCEEDED(hr)) {
    FORMATETC f{CLIPFORMAT(cfDataTime_), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    hr = data->DAdvise(&f, ADVF_PRIMEFIRST, sink.get(), &dataCookie_);
  }
  if (FAILED(hr)) {
    QTRACE(kTraceOpc, "gateway: no data subscription (0x%08x)", unsigned(hr));
    // If the second DAdvise failed, the first is still in force; Disconnect withdraws whichever
    // cookie is not 0.
    Disconnect();
    return hr;
  }
  connected_ = true;
  return S_OK;
}

std::vector<std::string> COpcGatewayClient::BrowseItems() {
  std::vector<std::string> ids;
  // Without a server or a browse interface the list is empty. If a later batch fails, the names
  // read so far are still returned.
  if (!server_) return ids;
  com::ComPtr<IOPCBrowseServerAddressSpace> browse;
  if (FAILED(server_->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.put_void())))
    return ids;
  com::ComPtr<IEnumString> en;
  // A flat browse lists the items without their branches; VT_EMPTY and 0 set no filter on data
  // type and access rights.
  if (FAILED(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, en.put())) || !en) return ids;
  LPWSTR names[100];
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = en->Next(100, names, &got);
    if (FAILED(hr)) break;
    if (got > 100) got = 100;  // never believe a count larger than the array
    for (ULONG i = 0; i < got; ++i) {
      LPWSTR id = nullptr;
      // The browse name is the fallback, replaced by the full item id when GetItemID supplies one.
      std::u16string name = names[i] ? names[i] : u"";
      if (SUCCEEDED(browse->GetItemID(names[i], &id)) && id) {
        name = id;
        CoTaskMemFree(id);
      }
      // The strings belong to the caller once Next has returned them, so each is freed here, after
      // its last use in GetItemID.
      CoTaskMemFree(names[i]);
      ids.push_back(com::Utf16ToUtf8(name));
    }
    if (hr != S_OK) break;  // S_FALSE: that was the last batch
  }
  return ids;
}

std::shared_ptr<COpcItemRecord> COpcGatewayClient::Add(const std::string &itemId,
                                                       const std::string &accessPath,
                                                       VARTYPE requested, OPCITEMRESULT *result,
                                                       HRESULT *hr, com::ComPtr<IOPCItemMgt> *mgt) {
  *hr = E_FAIL;
  if (!group_) return nullptr;
  *hr = group_->QueryInterface(IID_IOPCItemMgt, mgt->put_void());
  if (FAILED(*hr)) return nullptr;
  auto record = std::make_shared<COpcItemRecord>(itemId);
  // Entered before AddItems, because the server may send a first value with this handle before
  // that call returns. The failure paths below take it out again.
  const OPCHANDLE handle = records_->Add(record);
  std::u16string wide = com::Utf8ToUtf16(itemId);
  std::u16string path = com::Utf8ToUtf16(accessPath);
  OPCITEMDEF def{};
  // The definition points into path and wide, which therefore have to live until AddItems returns.
  def.szAccessPath = path.data();
  def.szItemID = wide.data();
  def.bActive = TRUE;
  def.hClient = handle;
  def.vtRequestedDataType = requested;
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  *hr = (*mgt)->AddItems(1, &def, &res, &errs);
  if (FAILED(*hr) || !res || !errs) {
    QTRACE(kTraceOpc, "Add item %s fail (0x%08x)", itemId.c_str(), unsigned(*hr));
    records_->Remove(handle);
    if (res) CoTaskMemFree(res);
    if (errs) CoTaskMemFree(errs);
    // The call reported success without both arrays, so the failure code is set here.
    if (SUCCEEDED(*hr)) *hr = E_FAIL;
    return nullptr;
  }
  // Error and result are copied out before the arrays are freed. The blob is a separate
  // allocation; it is freed too and set to null, so that the caller's copy holds no dangling
  // pointer.
  const HRESULT itemErr = errs[0];
  *result = res[0];
  CoTaskMemFree(result->pBlob);
  result->pBlob = nullptr;
  CoTaskMemFree(res);
  CoTaskMemFree(errs);
  // AddItems can succeed as a call while the item itself is refused, so the item's own error
  // decides.
  if (FAILED(itemErr)) {
    records_->Remove(handle);
    *hr = itemErr;
    return nullptr;
  }
  // WriteItemValue and the RemoveItems call in Disconnect name the item to the server by this
  // handle.
  record->SetServerHandle(result->hServer);
  *hr = S_OK;
  return record;
}

std::shared_ptr<COpcItemRecord> COpcGatewayClient::AddItem(const std::string &itemId, DWORD *access,
                                                           HRESULT *hrOut) {
  HRESULT hr;
  OPCITEMRESULT r{};
  com::ComPtr<IOPCItemMgt> mgt;
  // VT_EMPTY as the requested type asks the server for values in the item's own type.
  auto record = Add(itemId, "", VT_EMPTY, &r, &hr, &mgt);
  if (hrOut) *hrOut = hr;
  if (!record) return nullptr;
  // A callback may already have delivered a value; it is kept, and just the canonical type is set.
  record->SetCanonicalType(r.vtCanonicalDataType);
  if (access) *access = r.dwAccessRights;
  return record;
}

std::shared_ptr<COpcItemRecord> COpcGatewayClient::AddListedItem(const std::string &itemId,
                                                                 const std::string &accessPath,
                                                                 VARTYPE requested,
                                                                 HRESULT *hrOut) {
  HRESULT hr;
  OPCITEMRESULT r{};
  com::ComPtr<IOPCItemMgt> mgt;
  // The canonical type from the result is not stored here. It stays VT_EMPTY until
  // ReadItemProperties or another caller of SetCanonicalType sets it.
  auto record = Add(itemId, accessPath, requested, &r, &hr, &mgt);
  if (hrOut) *hrOut = hr;
  if (!record) return nullptr;
  OPCHANDLE server = r.hServer;
  // Switches the item off and on again. A refusal is ignored, and the item stays added.
  for (BOOL active : {FALSE, TRUE}) {
    HRESULT *errs = nullptr;
    if (SUCCEEDED(mgt->SetActiveState(1, &server, active, &errs)) && errs) CoTaskMemFree(errs);
  }
  return record;
}

bool COpcGatewayClient::ReadItemProperties(COpcItemRecord &r, DWORD *access) {
  if (!server_) return false;
  com::ComPtr<IOPCItemProperties> props;
  if (FAILED(server_->QueryInterface(IID_IOPCItemProperties, props.put_void()))) return false;
  std::u16string id = com::Utf8ToUtf16(r.ItemId());
  DWORD ids[2] = {1, 5};  // the canonical data type and the access rights, by id
  VARIANT *vals = nullptr;
  HRESULT *errs = nullptr;
  const HRESULT hr = props->GetItemProperties(id.data(), 2, ids, &vals, &errs);
  if (FAILED(hr) || !vals || !errs) return false;
  // Both properties are needed: the record and access are left alone unless both can be read and
  // converted.
  bool ok = SUCCEEDED(errs[0]) && SUCCEEDED(errs[1]);
  VARIANT type, rights;
  VariantInit(&type);
  VariantInit(&rights);
  // The server may deliver these numbers in another type, so both are brought to VT_I4 first. A
  // VT_I4 owns no memory, which is why type and rights need no clearing.
  ok = ok && SUCCEEDED(VariantChangeType(&type, &vals[0], 0, VT_I4)) &&
       SUCCEEDED(VariantChangeType(&rights, &vals[1], 0, VT_I4));
  if (ok) {
    r.SetCanonicalType(static_cast<VARTYPE>(type.lVal));
    if (access) *access = static_cast<DWORD>(rights.lVal);
  }
  // The contents go before the array, since freeing the array alone would leak a string held in
  // one of the values.
  for (int i = 0; i < 2; ++i) VariantClear(&vals[i]);
  CoTaskMemFree(vals);
  CoTaskMemFree(errs);
  return ok;
}

HRESULT COpcGatewayClient::WriteItemValue(const COpcItemRecord &r, const VARIANT &value) {
  if (!group_) return E_FAIL;
  com::ComPtr<IOPCSyncIO> io;
  HRESULT hr = group_->QueryInterface(IID_IOPCSyncIO, io.put_void());
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  // Converts into a local VARIANT and leaves the caller's value as it is. A value that does not
  // fit the canonical type ends the write before the server is called.
  hr = VariantChangeType(&v, &value, 0, r.CanonicalType());
  if (FAILED(hr)) {
    QTRACE(kTraceOpc, "write to %s: value does not convert (0x%08x)", r.ItemId().c_str(),
           unsigned(hr));
    return hr;
  }
  OPCHANDLE h = r.ServerHandle();
  HRESULT *errs = nullptr;
  hr = io->Write(1, &h, &v, &errs);
  VariantClear(&v);
  // The call can succeed while the item's write failed, so the item's error replaces hr. The
  // record is not changed here; a new value reaches it through Update.
  if (SUCCEEDED(hr) && errs && FAILED(errs[0])) hr = errs[0];
  if (errs) CoTaskMemFree(errs);
  if (FAILED(hr))
    QTRACE(kTraceOpc, "write to %s failed (0x%08x)", r.ItemId().c_str(), unsigned(hr));
  return hr;
}

void COpcGatewayClient::Disconnect() {
  // Goes by the pointers rather than by connected_, so a half-made connection from a failed
  // ConnectServer is undone as well.
  if (server_ && group_) {
    com::ComPtr<IConnectionPoint> cp;
    if (shutdownCookie_ && SUCCEEDED(FindPoint<IOPCShutdown>(server_.get(), IID_IOPCShutdown, &cp)))
      cp->Unadvise(shutdownCookie_);
    // The data subscription ends before the items and the group are removed.
    if (da2_) {
      com::ComPtr<IConnectionPoint> dcp;
      if (SUCCEEDED(FindPoint<IOPCDataCallback>(group_.get(), IID_IOPCDataCallback, &dcp)))
        dcp->Unadvise(dataCookie_);
    } else {
      com::ComPtr<IDataObject> data;
      if (SUCCEEDED(group_->QueryInterface(IID_IDataObject, data.put_void()))) {
        if (dataCookie_) data->DUnadvise(dataCookie_);
        if (writeCookie_) data->DUnadvise(writeCookie_);
      }
    }
    com::ComPtr<IOPCItemMgt> mgt;
    // The items are named to the server by their server handles, collected from a copy of the
    // table. With no items the call is left out.
    const auto all = records_->All();
    if (!all.empty() && SUCCEEDED(group_->QueryInterface(IID_IOPCItemMgt, mgt.put_void()))) {
      std::vector<OPCHANDLE> hs;
      for (auto &kv : all) hs.push_back(kv.second->ServerHandle());
      HRESULT *errs = nullptr;
      if (SUCCEEDED(mgt->RemoveItems(static_cast<DWORD>(hs.size()), hs.data(), &errs)) && errs)
        CoTaskMemFree(errs);
    }
    group_.reset();
    server_->RemoveGroup(serverGroup_, FALSE);
  } else if (server_ && shutdownCookie_) {
    com::ComPtr<IConnectionPoint> cp;
    if (SUCCEEDED(FindPoint<IOPCShutdown>(server_.get(), IID_IOPCShutdown, &cp)))
      cp->Unadvise(shutdownCookie_);
  }
  // Done before Clear, which empties the table that MarkAllBad walks. Whoever still holds a record
  // goes on seeing its last value, now with bad quality.
  MarkAllBad(*records_);
  records_->Clear();
  // With pointers and cookies gone, a second Disconnect, for instance from the destructor, finds
  // nothing left to undo.
  Release();
}
