// Times the object RPC between two processes: a null call next to a raw Unix-socket ping-pong
// of the same message sizes, and the rate of item values delivered through
// IOPCDataCallback::OnDataChange in calls of 1,000 items. The program is its own local server
// (started with -Embedding through a private registry and runtime directory).
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "opc/opcda.h"
#include "win32/progdir.h"
#include "win32/registry.h"

namespace {

constexpr CLSID CLSID_BenchTarget = {
    0x7d3e9a51, 0x1b2c, 0x4e8f, {0xa0, 0x14, 0x6c, 0x39, 0x5e, 0x81, 0x27, 0xd2}};

class Target : public com::Object<Target, IOPCCommon, IOPCDataCallback> {
 public:
  HRESULT SetLocaleID(LCID) override { return S_OK; }  // the null call
  HRESULT GetLocaleID(LCID *p) override { return p ? (*p = 0x409, S_OK) : E_INVALIDARG; }
  HRESULT QueryAvailableLocaleIDs(DWORD *, LCID **) override { return E_NOTIMPL; }
  HRESULT GetErrorString(HRESULT, LPWSTR *) override { return E_NOTIMPL; }
  HRESULT SetClientName(LPCWSTR) override { return S_OK; }
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *, VARIANT *v,
                       WORD *, FILETIME *, HRESULT *) override {
    double sum = 0;
    for (DWORD i = 0; i < count; ++i) sum += v[i].dblVal;
    return sum >= 0 ? S_OK : S_FALSE;
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE *, VARIANT *, WORD *,
                         FILETIME *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

 private:
  com::ModuleObject mod_;
};

HRESULT MakeTarget(REFIID riid, void **ppv, void *) {
  return com::CreateAndQuery<Target>(riid, ppv);
}

int Serve() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto f = com::MakeObject<com::ClassFactory>(&MakeTarget);
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_BenchTarget, f.get(), CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    return 1;
  bool used = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    LONG n = com::ModuleLockCount();
    if (n > 0) used = true;
    if ((used && n == 0) ||
        (!used && std::chrono::steady_clock::now() - start > std::chrono::seconds(30)))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CoRevokeClassObject(cookie);
  f.reset();
  CoUninitialize();
  return 0;
}

using Clock = std::chrono::steady_clock;

// A round trip of the null call's sizes: a 48-byte request and a 20-byte reply.
double RawPingPongUs(int rounds) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    char req[48], rep[20] = {};
    for (;;) {
      size_t got = 0;
      while (got < sizeof req) {
        ssize_t n = read(sv[1], req + got, sizeof req - got);
        if (n <= 0) _exit(0);
        got += size_t(n);
      }
      if (write(sv[1], rep, sizeof rep) != ssize_t(sizeof rep)) _exit(0);
    }
  }
  close(sv[1]);
  char req[48] = {}, rep[20];
  auto once = [&] {
    (void)!write(sv[0], req, sizeof req);
    size_t got = 0;
    while (got < sizeof rep) {
      ssize_t n = read(sv[0], rep + got, sizeof rep - got);
      if (n <= 0) return;
      got += size_t(n);
    }
  };
  for (int i = 0; i < 1000; ++i) once();
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) once();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return us;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "-Embedding") == 0) return Serve();
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (rounds <= 0) rounds = 20000;

  // A private registry and runtime directory, so the benchmark never meets a real server.
  char tmpl[] = "/tmp/bench_com_rpc.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  setenv("QUOVIN_REGISTRY_DIR", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  reg::WriteString(HKEY_CLASSES_ROOT,
                   "CLSID\\" + com::GuidToString(CLSID_BenchTarget) + "\\LocalServer32", "",
                   GetProgramPath());

  double raw = RawPingPongUs(rounds);

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  double nullUs = 0, valuesPerS = 0;
  {
    com::ComPtr<IOPCCommon> common;
    if (FAILED(CoCreateInstance(CLSID_BenchTarget, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCCommon,
                                common.put_void()))) {
      std::fprintf(stderr, "cannot start the benchmark server\n");
      return 1;
    }
    for (int i = 0; i < 1000; ++i) common->SetLocaleID(0x409);
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) common->SetLocaleID(0x409);
    nullUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;

    com::ComPtr<IOPCDataCallback> cb;
    common.As(&cb);
    constexpr DWORD kItems = 1000;
    std::vector<OPCHANDLE> h(kItems);
    std::vector<VARIANT> v(kItems);
    std::vector<WORD> q(kItems, OPC_QUALITY_GOOD);
    std::vector<FILETIME> t(kItems, FILETIME{1, 2});
    std::vector<HRESULT> e(kItems, S_OK);
    for (DWORD i = 0; i < kItems; ++i) {
      h[i] = i + 1;
      VariantInit(&v[i]);
      v[i].vt = VT_R8;
      v[i].dblVal = i * 0.5;
    }
    int calls = std::max(200, rounds / 50);
    for (int i = 0; i < 20; ++i)
      cb->OnDataChange(0, 1, S_OK, S_OK, kItems, h.data(), v.data(), q.data(), t.data(), e.data());
    t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      cb->OnDataChange(DWORD(i), 1, S_OK, S_OK, kItems, h.data(), v.data(), q.data(), t.data(),
                       e.data());
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    valuesPerS = double(calls) * kItems / s;
  }
  CoUninitialize();
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
  std::printf("null_call_us=%.2f raw_pingpong_us=%.2f ratio=%.2f ondatachange_values_per_s=%.0f\n",
              nullUs, raw, raw > 0 ? nullUs / raw : 0.0, valuesPerS);
  return 0;
}
