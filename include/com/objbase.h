// The COM runtime: apartments, class registration and activation, in this process and across
// processes (local servers reached by class id over a Unix socket, see com/rpc.h).
#pragma once
#include <string>

#include "com/base.h"
#include "com/comcat.h"
#include "com/objidl.h"
#include "com/ocidl.h"

// Apartment models.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Class contexts.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Class-object registration flags.
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD REGCLS_MULTI_SEPARATE = 2;

constexpr HRESULT CO_E_OBJNOTREG = MakeHResult(0x800401FBu);
constexpr HRESULT CO_E_OBJISREG = MakeHResult(0x800401FCu);
constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHResult(0x800401FDu);
constexpr HRESULT RPC_E_WRONG_THREAD = MakeHResult(0x8001010Eu);
constexpr HRESULT RPC_E_TOO_LATE = MakeHResult(0x80010119u);
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HR = MakeHResult(0x800706BAu);

// Enters the calling thread into the multithreaded apartment or a new single-threaded one.
// S_OK the first time, S_FALSE when the thread is already in that model, RPC_E_CHANGED_MODE
// when it is in the other one. Each successful call needs a CoUninitialize.
HRESULT CoInitializeEx(void *reserved, DWORD coinit);
HRESULT CoInitialize(void *reserved);
void CoUninitialize();
// Process-wide security: accepted and ignored (peers of another user are always refused).
HRESULT CoInitializeSecurity(void *sd, LONG cAuth, void *auth, void *reserved1, DWORD authnLevel,
                             DWORD impLevel, void *authList, DWORD capabilities, void *reserved3);

// Class objects of this process. With CLSCTX_LOCAL_SERVER the class is also offered to other
// processes of the same user through its socket. *cookie identifies the registration.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *unk, DWORD clsctx, DWORD flags,
                              DWORD *cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
// The in-process table first (and the runtime's own classes: the global interface table and the
// component-category manager), then the local server: a running one is reached through its
// socket, otherwise the LocalServer32 program registered under HKCR\CLSID\{clsid} is started
// with "-Embedding" and its socket awaited (CO_E_SERVER_EXEC_FAILURE when it never comes).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void *reserved, REFIID riid, void **ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD clsctx, REFIID riid, void **ppv);
// Cuts every connection of other processes to the object: their later calls fail with
// RPC_E_DISCONNECTED and the references they held are released (once).
HRESULT CoDisconnectObject(IUnknown *unk, DWORD reserved);

namespace com {
// Time a client waits for a started local server to offer its class (default 10000 ms, or
// $QUOVIN_COM_ACTIVATION_TIMEOUT_MS).
void SetActivationTimeout(DWORD ms);
DWORD ActivationTimeout();
// The directory of the class sockets, lock files and the clipboard-format table:
// $XDG_RUNTIME_DIR/quovin-com, else /tmp/quovin-com-<uid>; created with mode 0700 and refused
// when another user owns it or others may write to it.
std::string RuntimeDirectory();

// The module's count of live objects and server locks (class factories raise it for
// LockServer(TRUE); ModuleObject members raise it for the life of their object).
LONG ModuleLock();
LONG ModuleUnlock();
LONG ModuleLockCount();
// For a local server deciding to exit, after it revoked its classes: true when the module holds
// no object and no lock and none is being made; from then on class factories refuse
// CreateInstance and LockServer(TRUE) with CO_E_SERVER_STOPPING, so no client is handed an
// object of a process that is ending. False (and nothing changes) otherwise.
bool EndModuleIfUnused();

// The single-threaded apartment of the calling thread: an eventfd that is readable while calls
// for the apartment wait, for a thread's own event loop (-1 when the thread is not in an STA).
int ApartmentEventFd();
// Runs the calls that wait for the calling thread's STA; returns how many ran. timeoutMs > 0
// waits that long for the first one.
int DispatchApartmentCalls(DWORD timeoutMs = 0);
// True while the calling thread is in a single-threaded apartment.
bool InSingleThreadedApartment();
}  // namespace com
