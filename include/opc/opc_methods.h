// Method numbers of the OPC interfaces on the object-RPC wire: one enum per interface, included
// by its proxy (which sends the number) and its stub (which switches on it), so the two cannot
// drift apart and no bare number stands for a method.
//
// A method's number is its place in the interface's vtable after the three IUnknown methods
// (QueryInterface, AddRef, Release). The numbers are part of the wire: calls recorded in corpora
// and peers built earlier carry them, so an existing number never changes; a new method takes
// the next one. kMethodCount<E> is one past the last number of interface enum E.
#pragma once
#include <cstdint>

namespace opc::wire {

enum class IOPCServerMethod : uint32_t {
  kAddGroup = 0,
  kGetErrorString = 1,
  kGetGroupByName = 2,
  kGetStatus = 3,
  kRemoveGroup = 4,
  kCreateGroupEnumerator = 5,
};

enum class IOPCCommonMethod : uint32_t {
  kSetLocaleID = 0,
  kGetLocaleID = 1,
  kQueryAvailableLocaleIDs = 2,
  kGetErrorString = 3,
  kSetClientName = 4,
};

enum class IOPCShutdownMethod : uint32_t {
  kShutdownRequest = 0,
};

enum class IOPCBrowseServerAddressSpaceMethod : uint32_t {
  kQueryOrganization = 0,
  kChangeBrowsePosition = 1,
  kBrowseOPCItemIDs = 2,
  kGetItemID = 3,
  kBrowseAccessPaths = 4,
};

enum class IOPCItemPropertiesMethod : uint32_t {
  kQueryAvailableProperties = 0,
  kGetItemProperties = 1,
  kLookupItemIDs = 2,
};

enum class IOPCGroupStateMgtMethod : uint32_t {
  kGetState = 0,
  kSetState = 1,
  kSetName = 2,
  kCloneGroup = 3,
};

enum class IOPCItemMgtMethod : uint32_t {
  kAddItems = 0,
  kValidateItems = 1,
  kRemoveItems = 2,
  kSetActiveState = 3,
  kSetClientHandles = 4,
  kSetDatatypes = 5,
  kCreateEnumerator = 6,
};

enum class IEnumOPCItemAttributesMethod : uint32_t {
  kNext = 0,
  kSkip = 1,
  kReset = 2,
  kClone = 3,
};

enum class IOPCSyncIOMethod : uint32_t {
  kRead = 0,
  kWrite = 1,
};

enum class IOPCAsyncIOMethod : uint32_t {
  kRead = 0,
  kWrite = 1,
  kRefresh = 2,
  kCancel = 3,
};

enum class IOPCAsyncIO2Method : uint32_t {
  kRead = 0,
  kWrite = 1,
  kRefresh2 = 2,
  kCancel2 = 3,
  kSetEnable = 4,
  kGetEnable = 5,
};

enum class IOPCDataCallbackMethod : uint32_t {
  kOnDataChange = 0,
  kOnReadComplete = 1,
  kOnWriteComplete = 2,
  kOnCancelComplete = 3,
};

// The wire number of a method.
template <class E>
constexpr uint32_t Num(E method) {
  return static_cast<uint32_t>(method);
}

// One past the last method number of each interface.
template <class E>
inline constexpr uint32_t kMethodCount = 0;
template <>
inline constexpr uint32_t kMethodCount<IOPCServerMethod> =
    Num(IOPCServerMethod::kCreateGroupEnumerator) + 1;
template <>
inline constexpr uint32_t kMethodCount<IOPCCommonMethod> = Num(IOPCCommonMethod::kSetClientName) +
                                                           1;
template <>
inline constexpr uint32_t kMethodCount<IOPCShutdownMethod> =
    Num(IOPCShutdownMethod::kShutdownRequest) + 1;
template <>
inline constexpr uint32_t kMethodCount<IOPCBrowseServerAddressSpaceMethod> =
    Num(IOPCBrowseServerAddressSpaceMethod::kBrowseAccessPaths) + 1;
template <>
inline constexpr uint32_t kMethodCount<IOPCItemPropertiesMethod> =
    Num(IOPCItemPropertiesMethod::kLookupItemIDs) + 1;
template <>
inline constexpr uint32_t kMethodCount<IOPCGroupStateMgtMethod> =
    Num(IOPCGroupStateMgtMethod::kCloneGroup) + 1;
template <>
inline constexpr uint32_t kMethodCount<IOPCItemMgtMethod> =
    Num(IOPCItemMgtMethod::kCreateEnumerator) + 1;
template <>
inline constexpr uint32_t kMethodCount<IEnumOPCItemAttributesMethod> =
    Num(IEnumOPCItemAttributesMethod::kClone) + 1;
template <>
inline constexpr uint32_t kMethodCount<IOPCSyncIOMethod> = Num(IOPCSyncIOMethod::kWrite) + 1;
template <>
inline constexpr uint32_t kMethodCount<IOPCAsyncIOMethod> = Num(IOPCAsyncIOMethod::kCancel) + 1;
template <>
inline constexpr uint32_t kMethodCount<IOPCAsyncIO2Method> = Num(IOPCAsyncIO2Method::kGetEnable) +
                                                             1;
template <>
inline constexpr uint32_t kMethodCount<IOPCDataCallbackMethod> =
    Num(IOPCDataCallbackMethod::kOnCancelComplete) + 1;

}  // namespace opc::wire
