// Every method of every proxied OPC interface, called from another process, with the task
// memory of both processes back where it was afterwards.
#include <cstring>
#include <functional>

#include "platform/com/runtime/rpc_fixture.h"

using com::ComPtr;
using namespace rpctest;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class OpcMethodsTest : public RpcFixture {};

// Takes over a string the callee allocated: copies it, then frees it. Null comes back as an empty
// string, so a test that must tell null from empty has to look at the pointer itself. The caller's
// variable still holds the freed address afterwards.
std::u16string Take(LPWSTR s) {
  // Building a string from a null pointer is undefined, hence the test.
  std::u16string v = s ? s : u"";
  CoTaskMemFree(s);
  return v;
}

// Reads an enumerator to its end in batches of three and frees each name. Four names take two
// calls: three with S_OK, then one with S_FALSE. The enumerator is left at its end, so reading it
// again needs a Reset.
std::vector<std::u16string> Drain(IEnumString *e) {
  std::vector<std::u16string> out;
  LPWSTR names[3];
  ULONG n = 0;
  HRESULT hr;
  do {
    hr = e->Next(3, names, &n);
    // Runs before the status is tested, because the S_FALSE batch that ends the loop can still
    // carry names.
    for (ULONG i = 0; i < n; ++i) out.push_back(Take(names[i]));
  } while (hr == S_OK);
  return out;
}

// Walks the interfaces of the server object with good, refused and null arguments. Each result is
// freed as the caller must, so the block counts compared at the end show a leak in either process,
// including one on an error path.
TEST_F(OpcMethodsTest, ServerObjectInterfaces) {
  // Taken before the first proxy exists, so it can be compared again once the last one is
  // released.
  long clientBlocks = com::TaskMemLiveBlocks();
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  // Taken with the server object alive but before it has any group. The groups made below must
  // therefore be gone before this number is reached again.
  DWORD serverBlocks = StatusOf(server.get()).blocks;

  // IOPCServer
  OPCHANDLE h1 = 0, h2 = 0;
  DWORD revised = 0;
  LONG bias = 60;
  FLOAT dead = 5.0f;
  ComPtr<IOPCGroupStateMgt> g1;
  // The requested rate of 5 is raised to 10. The status reporting that is a success code, so the
  // group exists. This call passes the optional bias and deadband, while the next passes null for
  // both, which covers both forms of an optional pointer.
  EXPECT_EQ(server->AddGroup(u"one", TRUE, 5, 11, &bias, &dead, 0x409, &h1, &revised,
                             IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(g1.put())),
            OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 10u);
  ASSERT_TRUE(g1);
  ComPtr<IUnknown> g2;
  EXPECT_EQ(server->AddGroup(u"two", FALSE, 1000, 12, nullptr, nullptr, 0, &h2, &revised,
                             IID_IUnknown, g2.put()),
            S_OK);
  EXPECT_NE(h1, h2);
  ComPtr<IUnknown> dup;
  // The name is taken, so no group is made. h2 is passed again here and below still has to remove
  // group "two", so the test relies on the refused call leaving that handle as it was.
  EXPECT_EQ(server->AddGroup(u"two", FALSE, 1000, 12, nullptr, nullptr, 0, &h2, &revised,
                             IID_IUnknown, dup.put()),
            OPC_E_DUPLICATENAME);
  EXPECT_EQ(dup.get(), nullptr);
  // A null out pointer reaches the object as null.
  EXPECT_EQ(server->AddGroup(u"three", TRUE, 100, 1, nullptr, nullptr, 0, nullptr, &revised,
                             IID_IUnknown, dup.put()),
            E_INVALIDARG);
  LPWSTR text = nullptr;
  EXPECT_EQ(server->GetErrorString(E_FAIL, 0x409, &text), S_OK);
  // The text carries the code in hex; E_FAIL is 0x80004005.
  EXPECT_EQ(Take(text), u"error 80004005");
  EXPECT_EQ(server->GetErrorString(E_FAIL, 0x409, nullptr), E_INVALIDARG);
  ComPtr<IOPCGroupStateMgt> byName;
  EXPECT_EQ(server->GetGroupByName(u"two", IID_IOPCGroupStateMgt,
                                   reinterpret_cast<LPUNKNOWN *>(byName.put())),
            S_OK);
  // COM promises a stable pointer for an object's IUnknown alone, so the IOPCGroupStateMgt pointer
  // is queried for it before the comparison with g2.
  ComPtr<IUnknown> byNameId;
  ASSERT_EQ(byName.As(&byNameId), S_OK);
  EXPECT_EQ(byNameId.get(), g2.get());  // the same group, the same identity
  EXPECT_EQ(server->GetGroupByName(u"nope", IID_IUnknown, dup.put()), E_INVALIDARG);
  ComPtr<IUnknown> en;
  ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, en.put()), S_OK);
  ComPtr<IEnumString> names;
  ASSERT_EQ(en.As(&names), S_OK);
  EXPECT_EQ(Drain(names.get()), (std::vector<std::u16string>{u"one", u"two"}));
  ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, en.put()), S_OK);
  ComPtr<IEnumUnknown> unks;
  ASSERT_EQ(en.As(&unks), S_OK);
  IUnknown *got[4] = {};
  ULONG n = 0;
  // Four are asked for and two groups exist, so the status is S_FALSE with n = 2.
  EXPECT_EQ(unks->Next(4, got, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(got[1], g2.get());
  // Each returned pointer carries a reference of its own. Left unreleased, it would keep its group
  // alive and the server's block count up.
  for (ULONG i = 0; i < n; ++i) got[i]->Release();
  EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IOPCServer, en.put()), E_NOINTERFACE);
  // References to group "two" are still held, so the removal succeeds with the in-use status. Its
  // handle is dead from then on, which is why the same call then fails although the group object
  // is still referenced.
  EXPECT_EQ(server->RemoveGroup(h2, FALSE), OPC_S_INUSE);
  EXPECT_EQ(server->RemoveGroup(h2, FALSE), E_FAIL);
  // Drops the client's remaining references to group "two", one for each pointer obtained above.
  byName.reset();
  byNameId.reset();
  g2.reset();
  // Here the force flag is set and g1 is still held; the status is the in-use one as well.
  EXPECT_EQ(server->RemoveGroup(h1, TRUE), OPC_S_INUSE);
  g1.reset();

  // IOPCCommon
  ComPtr<IOPCCommon> common;
  ASSERT_EQ(server.As(&common), S_OK);
  EXPECT_EQ(common->SetLocaleID(0x412), S_OK);
  // The refused locale must leave the earlier one in force, which the read below confirms.
  EXPECT_EQ(common->SetLocaleID(0x407), E_INVALIDARG);
  LCID lcid = 0;
  EXPECT_EQ(common->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 0x412u);
  DWORD count = 0;
  LCID *ids = nullptr;
  EXPECT_EQ(common->QueryAvailableLocaleIDs(&count, &ids), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 0x409u);
  EXPECT_EQ(ids[1], 0x412u);
  // The ids are plain numbers in one block, so a single free is enough.
  CoTaskMemFree(ids);
  EXPECT_EQ(common->QueryAvailableLocaleIDs(&count, nullptr), E_INVALIDARG);
  EXPECT_EQ(common->GetErrorString(OPC_E_BADTYPE, &text), S_OK);
  EXPECT_EQ(Take(text), u"error C0040004");
  EXPECT_EQ(common->SetClientName(u"gateway"), S_OK);
  EXPECT_EQ(common->SetClientName(nullptr), E_INVALIDARG);

  // IOPCBrowseServerAddressSpace
  ComPtr<IOPCBrowseServerAddressSpace> browse;
  ASSERT_EQ(server.As(&browse), S_OK);
  OPCNAMESPACETYPE ns{};
  EXPECT_EQ(browse->QueryOrganization(&ns), S_OK);
  EXPECT_EQ(ns, OPC_NS_FLAT);
  // The address space is flat, so there is no branch to go down into.
  EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Dev"), E_FAIL);
  ComPtr<IEnumString> items;
  // VT_EMPTY sets no restriction on the type, so the four items come back. That is more than one
  // batch in Drain and so exercises a second Next through the proxy.
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, items.put()), S_OK);
  EXPECT_EQ(Drain(items.get()),
            (std::vector<std::u16string>{u"Dev.Int", u"Dev.Real", u"Dev.Text", u"Dev.Arr"}));
  // Here the type narrows the result to the one VT_R8 item. The clone is made before the drain and
  // must keep its own position: it still yields Dev.Real after the original has been read, reset
  // and skipped to its end.
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"e", VT_R8, 0, items.put()), S_OK);
  ComPtr<IEnumString> clone;
  ASSERT_EQ(items->Clone(clone.put()), S_OK);
  EXPECT_EQ(Drain(items.get()), std::vector<std::u16string>{u"Dev.Real"});
  EXPECT_EQ(items->Reset(), S_OK);
  EXPECT_EQ(items->Skip(1), S_OK);
  // One name exists and the first Skip passed it, so the second has nothing left to skip.
  EXPECT_EQ(items->Skip(1), S_FALSE);
  EXPECT_EQ(Drain(clone.get()), std::vector<std::u16string>{u"Dev.Real"});
  // No match is still a success: the status is S_FALSE and a usable, empty enumerator is returned.
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"zzz", VT_EMPTY, 0, items.put()), S_FALSE);
  EXPECT_TRUE(Drain(items.get()).empty());
  // A value outside the enum has to reach the object, whose refusal must also clear the interface
  // pointer.
  EXPECT_EQ(browse->BrowseOPCItemIDs(OPCBROWSETYPE(9), nullptr, VT_EMPTY, 0, items.put()),
            E_INVALIDARG);
  EXPECT_EQ(items.get(), nullptr);
  EXPECT_EQ(browse->GetItemID(const_cast<WCHAR *>(u"Dev.Int"), &text), S_OK);
  EXPECT_EQ(Take(text), u"Dev.Int");
  EXPECT_EQ(browse->GetItemID(const_cast<WCHAR *>(u"Nope"), &text), E_INVALIDARG);
  // text still held the address freed by Take, so null here proves that the failed call overwrote
  // it.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(browse->BrowseAccessPaths(u"Dev.Int", items.put()), E_NOTIMPL);

  // IOPCItemProperties
  ComPtr<IOPCItemProperties> props;
  ASSERT_EQ(server.As(&props), S_OK);
  DWORD *pids = nullptr;
  LPWSTR *descs = nullptr;
  VARTYPE *vts = nullptr;
  // Returns three parallel arrays. The descriptions are separately allocated strings, so they are
  // freed before the array that holds their addresses.
  ASSERT_EQ(props->QueryAvailableProperties(const_cast<WCHAR *>(u"Dev.Real"), &count, &pids, &descs,
                                            &vts),
            S_OK);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(pids[4], 5u);
  EXPECT_EQ(std::u16string(descs[0]), u"Item Canonical DataType");
  EXPECT_EQ(vts[1], VT_R8);
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descs[i]);
  CoTaskMemFree(descs);
  CoTaskMemFree(vts);
  CoTaskMemFree(pids);
  EXPECT_EQ(props->QueryAvailableProperties(const_cast<WCHAR *>(u"X"), &count, &pids, &descs, &vts),
            OPC_E_UNKNOWNITEMID);
  // The pointer was left dangling by the frees above; the failed call must reset it along with the
  // count.
  EXPECT_EQ(descs, nullptr);
  EXPECT_EQ(count, 0u);
  // Properties 1 and 2 exist and 99 does not, so the calls below return S_FALSE and report the
  // failure in errs[2] alone.
  DWORD want[3] = {1, 2, 99};
  VARIANT *vals = nullptr;
  HRESULT *errs = nullptr;
  ASSERT_EQ(props->GetItemProperties(const_cast<WCHAR *>(u"Dev.Text"), 3, want, &vals, &errs),
            S_FALSE);
  EXPECT_EQ(vals[0].vt, VT_I2);
  // Property 1 is the item's data type, so its value is a VARTYPE carried in a 16-bit integer.
  EXPECT_EQ(vals[0].iVal, VT_BSTR);
  EXPECT_EQ(vals[1].vt, VT_BSTR);
  EXPECT_EQ(com::BstrView(vals[1].bstrVal), u"hello");
  EXPECT_EQ(errs[2], OPC_E_INVALID_PID);
  // The failed entry is cleared too, so it must come back as a valid variant.
  for (int i = 0; i < 3; ++i) VariantClear(&vals[i]);
  CoTaskMemFree(vals);
  CoTaskMemFree(errs);
  LPWSTR *newIds = nullptr;
  ASSERT_EQ(props->LookupItemIDs(const_cast<WCHAR *>(u"Dev.Int"), 3, want, &newIds, &errs),
            S_FALSE);
  EXPECT_EQ(Take(newIds[0]), u"Dev.Int#1");
  EXPECT_EQ(Take(newIds[1]), u"Dev.Int#2");
  // The unknown property yields a null string, which leaves two strings to free besides the array.
  EXPECT_EQ(newIds[2], nullptr);
  EXPECT_EQ(errs[2], OPC_E_INVALID_PID);
  CoTaskMemFree(newIds);
  CoTaskMemFree(errs);
  // Says one property but passes no list.
  EXPECT_EQ(props->GetItemProperties(const_cast<WCHAR *>(u"Dev.Int"), 1, nullptr, &vals, &errs),
            E_INVALIDARG);

  // Polled, because a proxy's release can reach the server after the call that follows it. The
  // server pointer must still be held here, since the status is asked through it.
  EXPECT_TRUE(Eventually([&] { return StatusOf(server.get()).blocks == serverBlocks; }));
  // Pointers left to their destructors would be released after the comparison below, so each one
  // still held is reset by hand.
  server.reset();
  names.reset();
  unks.reset();
  en.reset();
  dup.reset();
  items.reset();
  clone.reset();
  common.reset();
  browse.reset();
  props.reset();
  EXPECT_EQ(com::TaskMemLiveBlocks(), clientBlocks);
}

// Does the same for a group's interfaces, in an order that matters: the client handle set early
// turns up later in the data stream, the added item is examined by the enumerator and then
// removed, and the write values are used three more times.
TEST_F(OpcMethodsTest, GroupInterfaces) {
  long clientBlocks = com::TaskMemLiveBlocks();
  ComPtr<IOPCServer> server = NewServer();
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  // The group and its four items are already included, because the group is still alive when the
  // number is compared.
  DWORD serverBlocks = StatusOf(server.get()).blocks;

  // IOPCGroupStateMgt
  DWORD rate = 0, lcid = 0;
  BOOL active = FALSE;
  LPWSTR name = nullptr;
  LONG bias = 0;
  FLOAT dead = 0;
  OPCHANDLE hc = 0, hs = 0;
  ASSERT_EQ(g.group->GetState(&rate, &active, &name, &bias, &dead, &lcid, &hc, &hs), S_OK);
  EXPECT_EQ(rate, 300u);
  EXPECT_EQ(active, TRUE);
  EXPECT_EQ(Take(name), u"Qorv");
  EXPECT_EQ(hc, 1324u);
  EXPECT_EQ(hs, g.hGroup);
  // The state has eight results and the name is the one left out.
  EXPECT_EQ(g.group->GetState(&rate, &active, nullptr, &bias, &dead, &lcid, &hc, &hs),
            E_INVALIDARG);
  DWORD newRate = 5, revised = 0;
  FLOAT newDead = 12.5f;
  OPCHANDLE newClient = 99;
  // A null input leaves that setting alone. Rate, deadband and client handle change, while the
  // name must still read "Qorv" below.
  EXPECT_EQ(g.group->SetState(&newRate, &revised, nullptr, nullptr, &newDead, nullptr, &newClient),
            OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 10u);
  ASSERT_EQ(g.group->GetState(&rate, &active, &name, &bias, &dead, &lcid, &hc, &hs), S_OK);
  EXPECT_EQ(Take(name), u"Qorv");
  EXPECT_EQ(dead, 12.5f);
  EXPECT_EQ(hc, 99u);
  // Nothing to change and nowhere to put the revised rate: the call is refused.
  EXPECT_EQ(g.group->SetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(g.group->SetName(u"Renamed"), S_OK);
  EXPECT_EQ(g.group->SetName(u""), E_INVALIDARG);
  ComPtr<IOPCItemMgt> cloneMgt;
  // The copy occupies server memory, so it must be released before the server's block count is
  // compared.
  ASSERT_EQ(
      g.group->CloneGroup(u"Copy", IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(cloneMgt.put())),
      S_OK);
  ASSERT_TRUE(cloneMgt);

  // IOPCItemMgt
  ComPtr<IOPCItemMgt> mgt;
  ASSERT_EQ(g.group.As(&mgt), S_OK);
  // One good definition with a four-byte blob and one unknown item without a blob, so that each
  // call gives a mixed result: S_FALSE, with the reason in errs[1].
  OPCITEMDEF defs[2] = {};
  BYTE blob[4] = {1, 2, 3, 4};
  defs[0].szItemID = const_cast<WCHAR *>(u"Dev.Real");
  defs[0].hClient = 7;
  defs[0].dwBlobSize = 4;
  defs[0].pBlob = blob;
  defs[1].szItemID = const_cast<WCHAR *>(u"Dev.Missing");
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  ASSERT_EQ(mgt->ValidateItems(2, defs, FALSE, &res, &errs), S_FALSE);
  EXPECT_EQ(res[0].vtCanonicalDataType, VT_R8);
  EXPECT_EQ(res[0].dwBlobSize, 4u);
  EXPECT_EQ(std::memcmp(res[0].pBlob, blob, 4), 0);
  // The failed entry owns no blob, so freeing the first blob, the results and the errors releases
  // everything.
  EXPECT_EQ(res[1].pBlob, nullptr);
  EXPECT_EQ(errs[1], OPC_E_UNKNOWNITEMID);
  CoTaskMemFree(res[0].pBlob);
  CoTaskMemFree(res);
  CoTaskMemFree(errs);
  ASSERT_EQ(mgt->AddItems(2, defs, &res, &errs), S_FALSE);
  // Handle of the group's fifth item, used until RemoveItems below.
  OPCHANDLE extra = res[0].hServer;
  EXPECT_EQ(res[0].dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
  CoTaskMemFree(res[0].pBlob);
  CoTaskMemFree(res);
  CoTaskMemFree(errs);
  EXPECT_EQ(mgt->AddItems(0, defs, &res, &errs), E_INVALIDARG);
  // Both pointers held freed addresses, so null shows that the refusal of an empty list cleared
  // them.
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(errs, nullptr);
  EXPECT_EQ(mgt->AddItems(1, nullptr, &res, &errs), E_INVALIDARG);
  // A good handle followed by one the group does not know.
  OPCHANDLE two[2] = {extra, 12345};
  ASSERT_EQ(mgt->SetActiveState(2, two, FALSE, &errs), S_FALSE);
  EXPECT_EQ(errs[0], S_OK);
  EXPECT_EQ(errs[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errs);
  OPCHANDLE clients[2] = {70, 71};
  // A count of 1 sends just the first handle and the value 70; the 71 stays behind.
  ASSERT_EQ(mgt->SetClientHandles(1, two, clients, &errs), S_OK);
  CoTaskMemFree(errs);
  VARTYPE types[1] = {VT_BSTR};
  // Changes the requested type alone. The enumerator below must show VT_BSTR as requested and
  // still VT_R8 as canonical.
  ASSERT_EQ(mgt->SetDatatypes(1, two, types, &errs), S_OK);
  CoTaskMemFree(errs);
  ComPtr<IUnknown> en;
  ASSERT_EQ(mgt->CreateEnumerator(IID_IEnumOPCItemAttributes, en.put()), S_OK);
  ComPtr<IEnumOPCItemAttributes> attrs;
  ASSERT_EQ(en.As(&attrs), S_OK);
  OPCITEMATTRIBUTES *a = nullptr;
  ULONG fetched = 0;
  // Ten are asked for and 4 + 1 items exist, hence S_FALSE and five. Entry 4 is the added item and
  // shows the three changes made above.
  ASSERT_EQ(attrs->Next(10, &a, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 5u);
  EXPECT_EQ(std::u16string(a[0].szItemID), u"Dev.Int");
  EXPECT_EQ(a[4].hClient, 70u);
  EXPECT_EQ(a[4].bActive, FALSE);
  EXPECT_EQ(a[4].vtRequestedDataType, VT_BSTR);
  EXPECT_EQ(a[4].vtCanonicalDataType, VT_R8);
  EXPECT_EQ(a[4].vEUInfo.vt, VT_ARRAY | VT_R8);
  EXPECT_EQ(a[4].dwBlobSize, 4u);
  // Each record owns two strings, a blob and a variant, which are released before the array
  // itself.
  for (ULONG i = 0; i < fetched; ++i) {
    CoTaskMemFree(a[i].szAccessPath);
    CoTaskMemFree(a[i].szItemID);
    CoTaskMemFree(a[i].pBlob);
    VariantClear(&a[i].vEUInfo);
  }
  CoTaskMemFree(a);
  EXPECT_EQ(attrs->Reset(), S_OK);
  EXPECT_EQ(attrs->Skip(4), S_OK);
  ComPtr<IEnumOPCItemAttributes> attrs2;
  // The clone must take over the position: after skipping four, its first record is the fifth
  // item.
  ASSERT_EQ(attrs->Clone(attrs2.put()), S_OK);
  ASSERT_EQ(attrs2->Next(1, &a, &fetched), S_OK);
  EXPECT_EQ(a[0].hServer, extra);
  CoTaskMemFree(a[0].szAccessPath);
  CoTaskMemFree(a[0].szItemID);
  CoTaskMemFree(a[0].pBlob);
  VariantClear(&a[0].vEUInfo);
  CoTaskMemFree(a);
  EXPECT_EQ(mgt->CreateEnumerator(IID_IEnumString, en.put()), E_NOINTERFACE);
  // Also returns the server's memory for the added item, as the final comparison requires.
  // Removing it twice shows that its handle is dead.
  ASSERT_EQ(mgt->RemoveItems(1, &extra, &errs), S_OK);
  CoTaskMemFree(errs);
  ASSERT_EQ(mgt->RemoveItems(1, &extra, &errs), S_FALSE);
  EXPECT_EQ(errs[0], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errs);

  // IOPCSyncIO
  ComPtr<IOPCSyncIO> sync;
  ASSERT_EQ(g.group.As(&sync), S_OK);
  OPCITEMSTATE *st = nullptr;
  ASSERT_EQ(sync->Read(OPC_DS_CACHE, 4, g.items, &st, &errs), S_OK);
  EXPECT_EQ(st[0].vDataValue.lVal, 42);
  EXPECT_EQ(st[2].vDataValue.vt, VT_BSTR);
  EXPECT_EQ(st[3].vDataValue.vt, VT_ARRAY | VT_I2);
  // Reads one element of the array, so that its contents are checked and not just its type.
  LONG idx = 2;
  SHORT third = 0;
  SafeArrayGetElement(st[3].vDataValue.parray, &idx, &third);
  EXPECT_EQ(third, 3);
  EXPECT_EQ(st[1].hClient, 2u);
  EXPECT_EQ(st[1].ftTimeStamp.dwLowDateTime, 0x11223344u);
  for (int i = 0; i < 4; ++i) VariantClear(&st[i].vDataValue);
  CoTaskMemFree(st);
  CoTaskMemFree(errs);
  // The first string converts to the integer item's type, the second cannot become the real item's
  // number. Both variants are reused by the asynchronous writes and therefore cleared near the end
  // of the test.
  VARIANT w[2];
  VariantInit(&w[0]);
  VariantInit(&w[1]);
  w[0].vt = VT_BSTR;
  w[0].bstrVal = SysAllocString(u"17");
  w[1].vt = VT_BSTR;
  w[1].bstrVal = SysAllocString(u"not a number");
  OPCHANDLE wh[2] = {g.items[0], g.items[1]};
  ASSERT_EQ(sync->Write(2, wh, w, &errs), S_FALSE);
  EXPECT_EQ(errs[0], S_OK);
  EXPECT_EQ(errs[1], OPC_E_BADTYPE);
  CoTaskMemFree(errs);
  ASSERT_EQ(sync->Read(OPC_DS_CACHE, 1, g.items, &st, &errs), S_OK);
  // The string was stored as the item's own integer type. An integer variant owns no memory, so it
  // needs no clearing.
  EXPECT_EQ(st[0].vDataValue.vt, VT_I4);
  EXPECT_EQ(st[0].vDataValue.lVal, 17);
  CoTaskMemFree(st);
  CoTaskMemFree(errs);
  EXPECT_EQ(sync->Read(OPC_DS_CACHE, 1, g.items, nullptr, &errs), E_INVALIDARG);
  EXPECT_EQ(errs, nullptr);

  // IOPCAsyncIO2 with its callbacks
  auto sink = com::MakeObject<DataSink>();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g.group.As(&cpc), S_OK);
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(cpc->EnumConnectionPoints(points.put()), S_OK);
  IConnectionPoint *cps[2] = {};
  ULONG got = 0;
  EXPECT_EQ(points->Next(2, cps, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  // Next returned a reference that now belongs to the caller; the false lets the smart pointer
  // take it over without adding another.
  ComPtr<IConnectionPoint> cp(cps[0], false);
  IID iid{};
  EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IOPCDataCallback);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(cp->GetConnectionPointContainer(back.put()), S_OK);
  // The container that comes back must be the proxy already held, not a second one for the same
  // object.
  EXPECT_EQ(back.get(), cpc.get());
  ComPtr<IOPCAsyncIO2> async;
  ASSERT_EQ(g.group.As(&async), S_OK);
  DWORD cancel = 0;
  // Has to come before Advise: with no sink connected there is nowhere to deliver the result.
  EXPECT_EQ(async->Read(1, g.items, 1, &cancel, &errs), CONNECT_E_NOCONNECTION);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sink->Identity(), &cookie), S_OK);
  DWORD unused = 5;
  EXPECT_EQ(cp->Advise(nullptr, &unused), E_POINTER);
  // Starts at 5, so zero shows that the failed call wrote the cookie.
  EXPECT_EQ(unused, 0u);
  ComPtr<IEnumConnections> conns;
  ASSERT_EQ(cp->EnumConnections(conns.put()), S_OK);
  CONNECTDATA cd[2] = {};
  ASSERT_EQ(conns->Next(2, cd, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(cd[0].dwCookie, cookie);
  // An interface pointer that returns to the process it came from must be the object itself and
  // not a proxy to a proxy.
  EXPECT_EQ(cd[0].pUnk,
            static_cast<IUnknown *>(static_cast<IOPCDataCallback *>(sink.get())));  // home again
  cd[0].pUnk->Release();
  // The calls carry the transaction ids 21, 22 and 23, by which the sink's records are told apart
  // below.
  ASSERT_EQ(async->Read(2, g.items, 21, &cancel, &errs), S_OK);
  CoTaskMemFree(errs);
  ASSERT_EQ(async->Write(1, wh, w, 22, &cancel, &errs), S_OK);
  CoTaskMemFree(errs);
  // Each call overwrites the cancel id, so the one cancelled next, and expected in the sink's
  // list, belongs to this refresh.
  ASSERT_EQ(async->Refresh2(OPC_DS_DEVICE, 23, &cancel), S_OK);
  ASSERT_EQ(async->Cancel2(cancel), S_OK);
  EXPECT_EQ(async->Cancel2(0), E_FAIL);
  EXPECT_EQ(async->SetEnable(FALSE), S_OK);
  BOOL en2 = TRUE;
  EXPECT_EQ(async->GetEnable(&en2), S_OK);
  EXPECT_EQ(en2, FALSE);
  {
    // There is no wait here, unlike the stream check further down, so the callbacks must have
    // arrived by the time the calls above have returned. The lock is for the sink's lists, which
    // the callbacks fill.
    std::lock_guard<std::mutex> l(sink->mu);
    EXPECT_EQ(sink->reads.size(), 2u);
    EXPECT_EQ(sink->writeTids, std::vector<DWORD>{22});
    EXPECT_EQ(sink->writeErrors, std::vector<HRESULT>{S_OK});
    EXPECT_EQ(sink->changes.size(), 4u);
    EXPECT_EQ(sink->cancels, std::vector<DWORD>{cancel});
    EXPECT_EQ(sink->tids, (std::vector<DWORD>{21, 23}));
  }
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);

  // IOPCAsyncIO (DA 1.0) and IDataObject
  ComPtr<IDataObject> data;
  ASSERT_EQ(g.group.As(&data), S_OK);
  // These formats get their numbers at run time from their names, so later checks compare with the
  // variables.
  UINT cfTime = RegisterClipboardFormatA("OPCSTMFORMATDATATIME");
  UINT cfWrite = RegisterClipboardFormatA("OPCSTMFORMATWRITECOMPLETE");
  FORMATETC f{CLIPFORMAT(cfTime), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  FORMATETC fw{CLIPFORMAT(cfWrite), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  FORMATETC other{1, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  EXPECT_EQ(data->QueryGetData(&f), S_OK);
  EXPECT_EQ(data->QueryGetData(&other), DV_E_FORMATETC);
  STGMEDIUM m{};
  ASSERT_EQ(data->GetData(&f, &m), S_OK);
  ASSERT_EQ(m.tymed, TYMED_HGLOBAL);
  OPCGROUPHEADER gh{};
  // The medium is a movable block, which has an address just while it is locked. The header is
  // copied out so that the block can be unlocked at once.
  std::memcpy(&gh, GlobalLock(m.hGlobal), sizeof gh);
  GlobalUnlock(m.hGlobal);
  // The header states the length of the whole stream, so equality shows that the block arrived
  // complete.
  EXPECT_EQ(gh.dwSize, GlobalSize(m.hGlobal));
  EXPECT_EQ(gh.dwItemCount, 2u);
  // Set through SetState near the start of the test.
  EXPECT_EQ(gh.hClientGroup, 99u);
  ReleaseStgMedium(&m);
  EXPECT_EQ(data->GetData(&other, &m), DV_E_FORMATETC);
  EXPECT_EQ(data->GetDataHere(&f, &m), E_NOTIMPL);
  FORMATETC canon{};
  ASSERT_EQ(data->GetCanonicalFormatEtc(&f, &canon), S_OK);
  EXPECT_EQ(canon.cfFormat, cfTime);
  EXPECT_EQ(canon.lindex, -1);
  STGMEDIUM give{};
  give.tymed = TYMED_HGLOBAL;
  give.hGlobal = GlobalAlloc(GMEM_MOVEABLE, 8);
  EXPECT_EQ(data->SetData(&f, &give, TRUE), E_NOTIMPL);
  // The TRUE would hand the medium over on success. The call was refused, so it still belongs to
  // the caller.
  ReleaseStgMedium(&give);
  IEnumFORMATETC *fe = nullptr;
  EXPECT_EQ(data->EnumFormatEtc(DATADIR_GET, &fe), E_NOTIMPL);
  IEnumSTATDATA *sd = nullptr;
  EXPECT_EQ(data->EnumDAdvise(&sd), OLE_E_ADVISENOTSUPPORTED);

  // Records the format and size of each notification. The medium belongs to the caller of
  // OnDataChange, so it is measured and not released.
  struct Stream : com::Object<Stream, IAdviseSink> {
    void OnDataChange(FORMATETC *f, STGMEDIUM *m) override {
      std::lock_guard<std::mutex> l(mu);
      formats.push_back(f->cfFormat);
      bytes.push_back(GlobalSize(m->hGlobal));
      cv.notify_all();
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IUnknown *) override {}
    void OnSave() override {}
    void OnClose() override {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CLIPFORMAT> formats;
    std::vector<size_t> bytes;
  };
  auto stream = com::MakeObject<Stream>();
  DWORD cData = 0, cWrite = 0;
  ASSERT_EQ(data->DAdvise(&fw, ADVF_PRIMEFIRST, stream.get(), &cWrite), S_OK);
  ASSERT_EQ(data->DAdvise(&f, ADVF_PRIMEFIRST, stream.get(), &cData), S_OK);
  EXPECT_EQ(data->DAdvise(&other, 0, stream.get(), &cData), DV_E_FORMATETC);
  // The refused advise overwrote the cookie of the data advise made just before. That advise stays
  // connected, so with the one made below there are two.
  EXPECT_EQ(cData, 0u);
  ComPtr<IOPCAsyncIO> async1;
  ASSERT_EQ(g.group.As(&async1), S_OK);
  DWORD tid = 0;
  // In this interface a call names its connection by the cookie from DAdvise.
  ASSERT_EQ(async1->Read(cWrite, OPC_DS_CACHE, 1, g.items, &tid, &errs), S_OK);
  CoTaskMemFree(errs);
  ASSERT_EQ(async1->Write(cWrite, 1, wh, w, &tid, &errs), S_OK);
  CoTaskMemFree(errs);
  // No advise has this cookie, so nothing is written and no error array comes back.
  EXPECT_EQ(async1->Write(12345, 1, wh, w, &tid, &errs), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(errs, nullptr);
  cData = 0;
  ASSERT_EQ(data->DAdvise(&f, 0, stream.get(), &cData), S_OK);
  ASSERT_EQ(async1->Refresh(cData, OPC_DS_CACHE, &tid), S_OK);
  EXPECT_EQ(async1->Cancel(tid), S_OK);
  {
    std::unique_lock<std::mutex> l(stream->mu);
    // Notifications arrive on their own time, so the test waits up to five seconds for three of
    // them. Testing the list's size in the condition covers those that came before the wait began.
    ASSERT_TRUE(stream->cv.wait_for(l, std::chrono::seconds(5),
                                    [&] { return stream->formats.size() >= 3; }));
    // One write completion (16 + 8 bytes) and the data stream to each of the two data advises.
    EXPECT_EQ(std::count(stream->formats.begin(), stream->formats.end(), CLIPFORMAT(cfWrite)), 1);
    EXPECT_EQ(std::count(stream->formats.begin(), stream->formats.end(), CLIPFORMAT(cfTime)), 2);
    EXPECT_EQ(std::count(stream->bytes.begin(), stream->bytes.end(), size_t(24)), 1);
  }
  EXPECT_EQ(data->DUnadvise(cWrite), S_OK);
  // The first call ended the connection, so its cookie is no longer known.
  EXPECT_EQ(data->DUnadvise(cWrite), OLE_E_NOCONNECTION);
  VariantClear(&w[0]);
  VariantClear(&w[1]);

  cloneMgt.reset();  // its release reaches the server one-way
  // By now the added item is removed and the clone released, which leaves the server object and
  // the first group, as when the number was taken.
  EXPECT_TRUE(Eventually([&] { return StatusOf(server.get()).blocks == serverBlocks; }));
  mgt.reset();
  attrs.reset();
  attrs2.reset();
  en.reset();
  sync.reset();
  cpc.reset();
  points.reset();
  cp.reset();
  back.reset();
  conns.reset();
  async.reset();
  async1.reset();
  data.reset();
  // The last pointers to the group and the server go before the client's count is compared.
  g.group.reset();
  server.reset();
  EXPECT_EQ(com::TaskMemLiveBlocks(), clientBlocks);
}

// An interface that no marshaler carries is refused by the stub with E_NOINTERFACE before the
// object runs, for every method that returns an interface of the caller's choice.
TEST_F(OpcMethodsTest, InterfacesNoMarshalerCarriesAreRefusedWithENoInterface) {
  // Known to no marshaler, which is the one thing wrong with the calls below.
  const IID kMadeUp = {
      0x0badc0de, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  ComPtr<IOPCItemMgt> items;
  ASSERT_EQ(g.group.As(&items), S_OK);
  ComPtr<IClassFactory> factory;
  // The class factory is fetched directly so that CreateInstance can be tried as well.
  ASSERT_EQ(CoGetClassObject(fakeopc::CLSID_FakeOpcServer, CLSCTX_LOCAL_SERVER, nullptr,
                             IID_IClassFactory, factory.put_void()),
            S_OK);
  struct Case {
    const char *name;
    // Brings methods with different parameters to one shape, leaving the out pointer to the loop.
    std::function<HRESULT(IUnknown **)> call;
  };
  // The other arguments are valid, "Qorv" being the name of the group made above, so the interface
  // id is the sole ground for refusal. The lambdas refer to the local pointers and must run while
  // those are in scope.
  const Case cases[] = {
      {"AddGroup",
       [&](IUnknown **out) {
         OPCHANDLE h = 0;
         DWORD revised = 0;
         return server->AddGroup(u"made-up", TRUE, 100, 1, nullptr, nullptr, 0, &h, &revised,
                                 kMadeUp, out);
       }},
      {"GetGroupByName",
       [&](IUnknown **out) { return server->GetGroupByName(u"Qorv", kMadeUp, out); }},
      {"CreateGroupEnumerator",
       [&](IUnknown **out) { return server->CreateGroupEnumerator(OPC_ENUM_ALL, kMadeUp, out); }},
      {"CloneGroup", [&](IUnknown **out) { return g.group->CloneGroup(u"copy", kMadeUp, out); }},
      {"CreateEnumerator", [&](IUnknown **out) { return items->CreateEnumerator(kMadeUp, out); }},
      {"CreateInstance",
       [&](IUnknown **out) {
         return factory->CreateInstance(nullptr, kMadeUp, reinterpret_cast<void **>(out));
       }},
  };
  for (const Case &c : cases) {
    IUnknown *out = nullptr;
    // Non-fatal, so each method is tried even when an earlier one gives another status.
    EXPECT_EQ(c.call(&out), E_NOINTERFACE) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
}

}  // namespace
