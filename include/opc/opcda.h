// OPC Data Access 1.0 and 2.0: interfaces, structures, enumerations and constants. Handles are
// 32-bit numbers. Every array a method returns comes from the task allocator and belongs to
// the caller, and so do the strings, blobs and VARIANT contents inside it.
#pragma once
#include "com/object.h"
#include "com/oleauto.h"
#include "opc/opccomn.h"
#include "opc/opcerror.h"

using OPCHANDLE = DWORD;
using LPUNKNOWN = IUnknown *;

// The interface ids from here to IOPCItemProperties differ only in the first field (4D to 55, then
// 70 to 72 in its low byte). A slip in those two digits would name a different interface, and
// peers compare the full 16 bytes.
constexpr IID IID_IOPCServer = {
    0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCServerPublicGroups = {
    0x39C13A4E, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCBrowseServerAddressSpace = {
    0x39C13A4F, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCGroupStateMgt = {
    0x39C13A50, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCPublicGroupStateMgt = {
    0x39C13A51, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCSyncIO = {
    0x39C13A52, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCAsyncIO = {
    0x39C13A53, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCItemMgt = {
    0x39C13A54, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IEnumOPCItemAttributes = {
    0x39C13A55, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCDataCallback = {
    0x39C13A70, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCAsyncIO2 = {
    0x39C13A71, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
constexpr IID IID_IOPCItemProperties = {
    0x39C13A72, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

// Component categories, not interfaces: a server is listed under them by the specification level
// it supports, so they are never passed as a riid. Only the first field differs, ending in 30 for
// 1.0 and in 32 for 2.0.
constexpr CATID CATID_OPCDAServer10 = {
    0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
constexpr CATID CATID_OPCDAServer20 = {
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

// The DWORD base keeps these enums 32 bits wide in calls and records. The values start at 1, so a
// zeroed argument selects neither source.
enum OPCDATASOURCE : DWORD { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
enum OPCBROWSETYPE : DWORD { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCNAMESPACETYPE : DWORD { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
enum OPCBROWSEDIRECTION : DWORD { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
// Unlike the enums above, zero is a named value here, so a zero-filled OPCITEMATTRIBUTES reads as
// having no engineering-unit information.
enum OPCEUTYPE : DWORD { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };
// No state has the value 0, so a zero-filled OPCSERVERSTATUS is not valid until dwServerState is
// set.
enum OPCSERVERSTATE : DWORD {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5
};
// These are alternatives to compare for equality, not flags: 1 | 2 happens to give 3, but 4 | 5
// gives 5, not OPC_ENUM_ALL (6).
enum OPCENUMSCOPE : DWORD {
  OPC_ENUM_PRIVATE_CONNECTIONS = 1,
  OPC_ENUM_PUBLIC_CONNECTIONS = 2,
  OPC_ENUM_ALL_CONNECTIONS = 3,
  OPC_ENUM_PRIVATE = 4,
  OPC_ENUM_PUBLIC = 5,
  OPC_ENUM_ALL = 6
};

// Access rights are bits and may be combined: 3 means both readable and writeable, so test them
// with & rather than ==.
constexpr DWORD OPC_READABLE = 1;
constexpr DWORD OPC_WRITEABLE = 2;

// Quality word: bits 7-6 quality, 5-2 substatus, 1-0 limit.
constexpr WORD OPC_QUALITY_MASK = 0xC0;
// Keeps quality and substatus together and drops only the limit bits: 0x56 & 0xFC is 0x54,
// OPC_QUALITY_EGU_EXCEEDED, whatever the limit says.
constexpr WORD OPC_STATUS_MASK = 0xFC;
constexpr WORD OPC_LIMIT_MASK = 0x03;
constexpr WORD OPC_QUALITY_BAD = 0x00;
constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
constexpr WORD OPC_QUALITY_GOOD = 0xC0;
// The substatus constants include their quality bits, so compare them after OPC_STATUS_MASK, not
// by substatus alone: 0x14 and 0x54 both hold substatus 5, yet the first is bad and the second
// uncertain.
constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;
// Still good under OPC_QUALITY_MASK (0xD8 & 0xC0 is 0xC0), so a test of the whole word against
// OPC_QUALITY_GOOD would wrongly reject it.
constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;
// The limit is independent of the quality and is ORed in: 0xC0 | 0x02 gives 0xC2, good and limited
// high. OPC_LIMIT_CONST is a value of its own although it has both bits set, so mask and compare
// instead of testing single bits.
constexpr WORD OPC_LIMIT_OK = 0x00;
constexpr WORD OPC_LIMIT_LOW = 0x01;
constexpr WORD OPC_LIMIT_HIGH = 0x02;
constexpr WORD OPC_LIMIT_CONST = 0x03;

// Item property ids.
constexpr DWORD OPC_PROP_CDT = 1;
constexpr DWORD OPC_PROP_VALUE = 2;
constexpr DWORD OPC_PROP_QUALITY = 3;
constexpr DWORD OPC_PROP_TIME = 4;
constexpr DWORD OPC_PROP_RIGHTS = 5;
constexpr DWORD OPC_PROP_SCANRATE = 6;
// The ids are sparse, 1 to 6 and then from 100, so they cannot serve as an array index without a
// lookup.
constexpr DWORD OPC_PROP_UNIT = 100;
constexpr DWORD OPC_PROP_DESC = 101;
constexpr DWORD OPC_PROP_HIEU = 102;
constexpr DWORD OPC_PROP_LOEU = 103;
constexpr DWORD OPC_PROP_HIRANGE = 104;
constexpr DWORD OPC_PROP_LORANGE = 105;
constexpr DWORD OPC_PROP_CLOSE = 106;
constexpr DWORD OPC_PROP_OPEN = 107;
constexpr DWORD OPC_PROP_TIMEZONE = 108;

// The OPC DA 1.0 data streams ("OPCSTMFORMATDATA", "OPCSTMFORMATDATATIME",
// "OPCSTMFORMATWRITECOMPLETE") are byte images of these records (20, 20, 12, 16 and 8 bytes).
struct OPCGROUPHEADER {
  // Covers the whole stream, header and values included, not just this record.
  DWORD dwSize;
  DWORD dwItemCount;
  OPCHANDLE hClientGroup;
  DWORD dwTransactionID;
  HRESULT hrStatus;
};
struct OPCITEMHEADER1 {
  OPCHANDLE hClient;
  // Byte offset of the item's value, counted from the start of the stream's group header. Values
  // vary in length, so a reader must follow the offset rather than assume a fixed stride, and
  // check it against dwSize.
  DWORD dwValueOffset;
  WORD wQuality;
  // Fills the record so that the time stamp starts at offset 12: 4 + 4 + 2 + 2, then 8 bytes of
  // FILETIME make 20.
  WORD wReserved;
  FILETIME ftTimeStampItem;
};
// The item record of the stream without time stamps: the same first 12 bytes as OPCITEMHEADER1,
// but a different stride, so the stream format must be known before the items are walked.
struct OPCITEMHEADER2 {
  OPCHANDLE hClient;
  DWORD dwValueOffset;
  WORD wQuality;
  WORD wReserved;
};
// Has no dwSize, so hClientGroup sits at offset 4 here and at 8 in OPCGROUPHEADER; the two headers
// cannot be read through one another.
struct OPCGROUPHEADERWRITE {
  DWORD dwItemCount;
  OPCHANDLE hClientGroup;
  DWORD dwTransactionID;
  HRESULT hrStatus;
};
struct OPCITEMHEADERWRITE {
  OPCHANDLE hClient;
  HRESULT dwError;
};
// The records are copied as raw bytes, so added padding or a changed field type would shift what
// the peer reads; these checks stop the build instead.
static_assert(sizeof(OPCGROUPHEADER) == 20 && sizeof(OPCITEMHEADER1) == 20 &&
              sizeof(OPCITEMHEADER2) == 12);
static_assert(sizeof(OPCGROUPHEADERWRITE) == 16 && sizeof(OPCITEMHEADERWRITE) == 8);

// An in-memory result, not a stream record. The receiver clears each vDataValue before freeing the
// array, or strings and arrays held by the values leak.
struct OPCITEMSTATE {
  // The client's own handle, echoed back so that it can find its item; the calls themselves take
  // server handles.
  OPCHANDLE hClient;
  FILETIME ftTimeStamp;
  WORD wQuality;
  WORD wReserved;
  VARIANT vDataValue;
};

// Returned as one allocated block by GetStatus; szVendorInfo is a separate allocation and must be
// freed before the block that points to it.
struct OPCSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  FILETIME ftLastUpdateTime;
  OPCSERVERSTATE dwServerState;
  DWORD dwGroupCount;
  DWORD dwBandWidth;
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;
};

// Input to AddItems and ValidateItems: the strings and the blob stay the caller's.
struct OPCITEMDEF {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  // The length of pBlob in bytes; the pair has to be set together, since the blob has no
  // terminator.
  DWORD dwBlobSize;
  BYTE *pBlob;
  VARTYPE vtRequestedDataType;
  WORD wReserved;
};

// Combines what the client asked for in OPCITEMDEF with what the server answered in OPCITEMRESULT,
// hence two handles and two data types. Each record owns two strings, a blob and vEUInfo, which
// are released before the array.
struct OPCITEMATTRIBUTES {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  OPCHANDLE hServer;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE *pBlob;
  VARTYPE vtRequestedDataType;
  VARTYPE vtCanonicalDataType;
  OPCEUTYPE dwEUType;
  // Its content depends on dwEUType: a low and high pair for OPC_ANALOG, a list of names for
  // OPC_ENUMERATED, so check the type before reading it.
  VARIANT vEUInfo;
};

// One per OPCITEMDEF at the same index; use an entry only when the matching error is a success.
// hServer is the handle that later calls on the item expect.
struct OPCITEMRESULT {
  OPCHANDLE hServer;
  VARTYPE vtCanonicalDataType;
  WORD wReserved;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE *pBlob;
};

// The order of the methods is the vtable order and must match IOPCServerMethod in opc_methods.h,
// AddGroup 0 to CreateGroupEnumerator 5. The same rule holds for the other interfaces here that
// have such an enum.
struct IOPCServer : IUnknown {
  // pTimeBias and pPercentDeadband are inputs despite being pointers. The server may choose
  // another rate than requested and reports it in pRevisedUpdateRate. ppUnk holds the interface
  // named by riid, so cast it to that type, and release it when done.
  virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                           OPCHANDLE hClientGroup, LONG *pTimeBias, FLOAT *pPercentDeadband,
                           DWORD dwLCID, OPCHANDLE *phServerGroup, DWORD *pRevisedUpdateRate,
                           REFIID riid, LPUNKNOWN *ppUnk) = 0;
  virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR *ppString) = 0;
  virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) = 0;
  virtual HRESULT GetStatus(OPCSERVERSTATUS **ppServerStatus) = 0;
  virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
  virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN *ppUnk) = 0;
};

// Browsing is stateful: ChangeBrowsePosition moves a position kept by the server, and
// BrowseOPCItemIDs and GetItemID work relative to it. Callers sharing one object would disturb
// each other's position.
struct IOPCBrowseServerAddressSpace : IUnknown {
  virtual HRESULT QueryOrganization(OPCNAMESPACETYPE *pNameSpaceType) = 0;
  virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
  virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                   VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                   IEnumString **ppIEnumString) = 0;
  // Turns a name found at the current position into a full item id, so call it before moving
  // elsewhere. Here szItemID is the output, unlike in the methods that take an item id by that
  // name.
  virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR *szItemID) = 0;
  virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString **ppIEnumString) = 0;
};

struct IOPCItemProperties : IUnknown {
  // Returns three parallel arrays of *pdwCount entries. They are separate allocations, and each
  // description string is freed before the array that holds it.
  virtual HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD *pdwCount, DWORD **ppPropertyIDs,
                                           LPWSTR **ppDescriptions, VARTYPE **ppvtDataTypes) = 0;
  // Value i and error i belong to pdwPropertyIDs[i]. One property may fail while others succeed,
  // so read the errors even when the call itself succeeds.
  virtual HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD *pdwPropertyIDs,
                                    VARIANT **ppvData, HRESULT **ppErrors) = 0;
  virtual HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD *pdwPropertyIDs,
                                LPWSTR **ppszNewItemIDs, HRESULT **ppErrors) = 0;
};

struct IOPCGroupStateMgt : IUnknown {
  virtual HRESULT GetState(DWORD *pUpdateRate, BOOL *pActive, LPWSTR *ppName, LONG *pTimeBias,
                           FLOAT *pPercentDeadband, DWORD *pLCID, OPCHANDLE *phClientGroup,
                           OPCHANDLE *phServerGroup) = 0;
  // Only pRevisedUpdateRate is an output. The other pointers are optional inputs: a null one
  // leaves that setting unchanged, which lets a caller alter the deadband without restating the
  // rest.
  virtual HRESULT SetState(DWORD *pRequestedUpdateRate, DWORD *pRevisedUpdateRate, BOOL *pActive,
                           LONG *pTimeBias, FLOAT *pPercentDeadband, DWORD *pLCID,
                           OPCHANDLE *phClientGroup) = 0;
  virtual HRESULT SetName(LPCWSTR szName) = 0;
  virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) = 0;
};

// The item calls work on arrays of dwCount entries and report per item through ppErrors. When some
// items fail the call returns S_FALSE, which SUCCEEDED accepts, so the error array has to be
// examined.
struct IOPCItemMgt : IUnknown {
  virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF *pItemArray, OPCITEMRESULT **ppAddResults,
                           HRESULT **ppErrors) = 0;
  virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF *pItemArray, BOOL bBlobUpdate,
                                OPCITEMRESULT **ppValidationResults, HRESULT **ppErrors) = 0;
  virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE *phServer, HRESULT **ppErrors) = 0;
  virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE *phServer, BOOL bActive,
                                 HRESULT **ppErrors) = 0;
  // The arrays are paired by index: phServer[i] selects the item and phClient[i] becomes its new
  // client handle.
  virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE *phServer, OPCHANDLE *phClient,
                                   HRESULT **ppErrors) = 0;
  virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE *phServer, VARTYPE *pRequestedDatatypes,
                               HRESULT **ppErrors) = 0;
  virtual HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN *ppUnk) = 0;
};

struct IEnumOPCItemAttributes : IUnknown {
  // *ppItemArray: a task-allocated array of *pceltFetched records.
  virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES **ppItemArray, ULONG *pceltFetched) = 0;
  // Moves the same position that Next advances, so skipping 2 and then fetching 3 yields the third
  // to fifth items; Reset returns to the first.
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumOPCItemAttributes **ppEnumItemAttributes) = 0;
};

// Results are ready when the call returns, with no callback involved. The source is chosen for
// reads only; Write has no such argument.
struct IOPCSyncIO : IUnknown {
  virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE *phServer,
                       OPCITEMSTATE **ppItemValues, HRESULT **ppErrors) = 0;
  virtual HRESULT Write(DWORD dwCount, OPCHANDLE *phServer, VARIANT *pItemValues,
                        HRESULT **ppErrors) = 0;
};

// The 1.0 asynchronous calls: dwConnection names the advise connection that gets the result as a
// data stream, and the server assigns the transaction id returned in pTransactionID.
struct IOPCAsyncIO : IUnknown {
  virtual HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                       OPCHANDLE *phServer, DWORD *pTransactionID, HRESULT **ppErrors) = 0;
  virtual HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE *phServer,
                        VARIANT *pItemValues, DWORD *pTransactionID, HRESULT **ppErrors) = 0;
  virtual HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD *pTransactionID) = 0;
  virtual HRESULT Cancel(DWORD dwTransactionID) = 0;
};

// The 2.0 calls reverse the roles: the client chooses dwTransactionID, which comes back in the
// IOPCDataCallback call, while the server returns a separate id for cancelling.
struct IOPCAsyncIO2 : IUnknown {
  virtual HRESULT Read(DWORD dwCount, OPCHANDLE *phServer, DWORD dwTransactionID,
                       DWORD *pdwCancelID, HRESULT **ppErrors) = 0;
  virtual HRESULT Write(DWORD dwCount, OPCHANDLE *phServer, VARIANT *pItemValues,
                        DWORD dwTransactionID, DWORD *pdwCancelID, HRESULT **ppErrors) = 0;
  virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD *pdwCancelID) = 0;
  // Takes the id from pdwCancelID, not the client's transaction id. Both are DWORDs, so the
  // compiler does not catch a mix-up.
  virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
  // Switches the subscription's OnDataChange calls on or off; completions of reads and writes are
  // not governed by it.
  virtual HRESULT SetEnable(BOOL bEnable) = 0;
  virtual HRESULT GetEnable(BOOL *pbEnable) = 0;
};

// Implemented by the client and called by the server. The arrays are inputs lent for the length of
// the call, so a sink copies what it wants to keep and frees nothing.
struct IOPCDataCallback : IUnknown {
  // dwTransid is 0 for an ordinary change and carries the client's id when the call answers
  // Refresh2. The five arrays run in parallel over dwCount items.
  virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                               HRESULT hrMastererror, DWORD dwCount, OPCHANDLE *phClientItems,
                               VARIANT *pvValues, WORD *pwQualities, FILETIME *pftTimeStamps,
                               HRESULT *pErrors) = 0;
  // Has the same parameters as OnDataChange, so a sink can share one handler, but here dwTransid
  // identifies the Read being answered.
  virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount, OPCHANDLE *phClientItems,
                                 VARIANT *pvValues, WORD *pwQualities, FILETIME *pftTimeStamps,
                                 HRESULT *pErrors) = 0;
  virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr,
                                  DWORD dwCount, OPCHANDLE *pClienthandles, HRESULT *pErrors) = 0;
  virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};

// Ties each interface type to its id. Type and id on a line must match, or a query made by type
// would ask for another interface.
QUOVIN_INTERFACE_ID(IOPCServer, IID_IOPCServer);
QUOVIN_INTERFACE_ID(IOPCBrowseServerAddressSpace, IID_IOPCBrowseServerAddressSpace);
QUOVIN_INTERFACE_ID(IOPCItemProperties, IID_IOPCItemProperties);
QUOVIN_INTERFACE_ID(IOPCGroupStateMgt, IID_IOPCGroupStateMgt);
QUOVIN_INTERFACE_ID(IOPCItemMgt, IID_IOPCItemMgt);
QUOVIN_INTERFACE_ID(IEnumOPCItemAttributes, IID_IEnumOPCItemAttributes);
QUOVIN_INTERFACE_ID(IOPCSyncIO, IID_IOPCSyncIO);
QUOVIN_INTERFACE_ID(IOPCAsyncIO, IID_IOPCAsyncIO);
QUOVIN_INTERFACE_ID(IOPCAsyncIO2, IID_IOPCAsyncIO2);
QUOVIN_INTERFACE_ID(IOPCDataCallback, IID_IOPCDataCallback);

namespace opc {
// Makes sure the proxies and stubs of the OPC interfaces are registered with the COM runtime
// (they register themselves at start-up; this also keeps the linker from dropping them).
void RegisterOpcMarshalers();
}  // namespace opc
