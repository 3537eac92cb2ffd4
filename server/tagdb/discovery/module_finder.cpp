#include "tagdb/discovery/module_finder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "win32/fdwait.h"
#include "win32/time.h"

namespace {

constexpr std::string_view kReplyPrefix = "MORVAX3955E,80";
constexpr const char *kDefaultRequest = "MORVAX3955E,00\r";
constexpr size_t kMaxValue = 49;  // longest value taken from an answer
constexpr size_t kMacValue = 18;  // characters taken after "MAC="

enum class Key { Tag, Name, Alias, Dhcp, Ip, Mask, Gateway, Mac };
struct KeyEntry {
  std::string_view text;
  Key key;
};
constexpr KeyEntry kKeys[] = {
    {"MORVAX3955E", Key::Tag},  {"NAME=", Key::Name}, {"ALIAS=", Key::Alias},
    {"DHCP=", Key::Dhcp},       {"IP=", Key::Ip},     {"MASK=", Key::Mask},
    {"GATEWAY=", Key::Gateway}, {"MAC=", Key::Mac},
};

// Copies at most `limit` characters of `v`, and never more than the field holds with its NUL.
template <size_t N>
void StoreText(char (&field)[N], std::string_view v, size_t limit = N - 1) {
  size_t n = v.size();
  if (n > limit) n = limit;
  if (n > N - 1) n = N - 1;
  std::memset(field, 0, N);
  std::memcpy(field, v.data(), n);
}

// Decimal integer as the C library's atoi reads it: leading blanks, a sign, digits; stops at
// the first other character. Values outside 32 bits saturate.
int32_t DecimalValue(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  int64_t value = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    value = value * 10 + (v[i] - '0');
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return int32_t(value);
}

}  // namespace

bool ParseModuleReply(const char *data, size_t len, FoundModuleRecord *rec) {
  if (data == nullptr || rec == nullptr || len == 0) return false;
  // The last character ends the text; the text also ends at a NUL, as a C string would.
  std::string_view text(data, len - 1);
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);

  FoundModuleRecord r = *rec;
  bool found = false;
  for (const KeyEntry &k : kKeys) {
    size_t at = text.find(k.text);
    std::string_view value;
    bool present = at != std::string_view::npos;
    if (present) {
      size_t start = at + k.text.size();
      if (k.key == Key::Mac) {
        value = text.substr(start, kMacValue);
      } else {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
          present = false;
        else
          value = text.substr(start, comma - start);
      }
    }
    if (!present) {
      if (!found) return false;
      continue;
    }
    found = true;
    if (value.size() > kMaxValue) value = value.substr(0, kMaxValue);
    switch (k.key) {
      case Key::Tag:
        break;
      case Key::Name:
        StoreText(r.name, value);
        break;
      case Key::Alias:
        StoreText(r.alias, value, 9);
        break;
      case Key::Dhcp:
        r.dhcp = DecimalValue(value);
        break;
      case Key::Ip:
        StoreText(r.ip, value);
        break;
      case Key::Mask:
        StoreText(r.mask, value);
        break;
      case Key::Gateway:
        StoreText(r.gateway, value);
        break;
      case Key::Mac:
        StoreText(r.mac, value, 17);
        break;
    }
  }
  *rec = r;
  return true;
}

CModuleFinder::CModuleFinder(IModuleFinderNotify *notify, WORD listenPort) : m_notify(notify) {
  Open(listenPort);
}

CModuleFinder::~CModuleFinder() { Close(); }

void CModuleFinder::Notify(const char *text) {
  if (m_notify) m_notify->OnFinderMessage(text);
}

int CModuleFinder::Open(int port) {
  Close();
  if (port <= 0 || port >= 65536) port = kDefaultListenPort;

  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    Notify("Server socket() failed");
    return -2;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(uint16_t(port));
  if (::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    ::close(s);
    Notify("bind() failed");
    return -3;
  }
  m_listenSocket = s;

  {
    std::lock_guard<std::mutex> g(m_recordsLock);
    m_records.clear();
  }
  int c = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c < 0) {
    Notify("client socket() failed");
    return -4;
  }
  int on = 1;
  ::setsockopt(c, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  m_requestSocket = c;

  m_listenWaitMs = 10;
  SetTimeout(1000, 0);
  m_stopEvent.Reset();
  return 0;
}

int CModuleFinder::SetTimeout(int ms, int expectedCount) {
  m_timeoutMs = ms > int(kMinTimeoutMs) ? DWORD(ms) : kMinTimeoutMs;
  m_expectedCount = expectedCount > 0 ? expectedCount : 0;
  return 0;
}

void CModuleFinder::JoinListener() {
  if (!m_listener.joinable()) return;
  if (m_listening) m_stopEvent.Set();
  m_listener.join();
  // A stop that the listener did not see must not end the next one.
  m_stopEvent.Reset();
}

int CModuleFinder::SendRequest(const char *address, int port, const char *request) {
  if (port <= 0 || port >= 65536) port = kDefaultRequestPort;
  // The records of the previous request belong to its listener until it has ended.
  JoinListener();

  Sleep(10);
  const char *text = request ? request : kDefaultRequest;
  {
    std::lock_guard<std::mutex> g(m_recordsLock);
    m_records.clear();
  }

  // Whatever waits on the listening socket arrived before this request (late answers to an
  // earlier one, answers to another host's search) and answers nothing it asks.
  DrainListenSocket();

  ssize_t sent = -1;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(uint16_t(port));
  if (m_requestSocket >= 0 && address != nullptr &&
      ::inet_pton(AF_INET, address, &dst.sin_addr) == 1)
    sent = ::sendto(m_requestSocket, text, std::strlen(text), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&dst), sizeof dst);
  if (sent < 0) sent = -1;

  if (sent != 0 && m_listenSocket >= 0) {
    {
      std::lock_guard<std::mutex> g(m_endLock);
      m_endResult = 0;
    }
    m_requestTick = GetTickCount();
    m_listening = true;
    m_listener = std::thread(&CModuleFinder::ListenerThread, this);
  }
  return int(sent);
}

int CModuleFinder::Stop() {
  if (!m_listener.joinable()) return 0;
  int ran = 0;
  if (m_listening) {
    ran = 1;
    // Late answers still arrive during this pause.
    Sleep(100);
    m_stopEvent.Set();
  }
  m_listener.join();
  m_stopEvent.Reset();
  return ran;
}

int CModuleFinder::WaitListener(DWORD ms) {
  std::unique_lock<std::mutex> g(m_endLock);
  m_endCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_endResult != 0; });
  return m_endResult;
}

int CModuleFinder::GetModuleCount() const {
  std::lock_guard<std::mutex> g(m_recordsLock);
  return int(m_records.size());
}

int CModuleFinder::GetModule(int n, std::string &name, std::string &alias, std::string &ip,
                             std::string &mask, std::string &gateway, std::string &mac,
                             int &dhcp) const {
  std::lock_guard<std::mutex> g(m_recordsLock);
  if (n < 1 || size_t(n) > m_records.size()) return -1;
  const FoundModuleRecord &r = m_records[size_t(n) - 1];
  name = r.name;
  alias = r.alias;
  ip = r.ip;
  mask = r.mask;
  gateway = r.gateway;
  mac = r.mac;
  dhcp = r.dhcp;
  return 0;
}

void CModuleFinder::DrainListenSocket() {
  if (m_listenSocket < 0) return;
  char buf[64];
  // Bounded, so that a flood of datagrams cannot hold the request back.
  for (int i = 0; i < 4096; ++i)
    if (::recv(m_listenSocket, buf, sizeof buf, MSG_DONTWAIT) < 0) break;
}

void CModuleFinder::CloseSockets() {
  if (m_listenSocket >= 0) ::close(m_listenSocket);
  if (m_requestSocket >= 0) ::close(m_requestSocket);
  m_listenSocket = -1;
  m_requestSocket = -1;
}

void CModuleFinder::Close() {
  JoinListener();
  CloseSockets();
}

int CModuleFinder::ParseReply(const char *data, size_t len, FoundModuleRecord *rec) {
  if (!ParseModuleReply(data, len, rec)) return -1;
  std::lock_guard<std::mutex> g(m_recordsLock);
  for (const FoundModuleRecord &r : m_records)
    if (std::strcmp(r.mac, rec->mac) == 0) return -1;
  return 0;
}

void CModuleFinder::ReadQueued(char *buf) {
  // Everything that waits now, so a burst of other datagrams cannot crowd the answers out of
  // the socket's buffer while the listener pauses; bounded, so the time-out and a stop are
  // still looked at during an endless flood.
  for (int i = 0; i < kMaxDatagramsPerRound; ++i) {
    ssize_t n = ::recv(m_listenSocket, buf, kMaxDatagram, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Notify(" UDPThread recv() failed");
      return;
    }
    if (n == 0) {
      Notify("Disconnect...\n");
      continue;
    }
    buf[n] = '\0';
    if (size_t(n) < kReplyPrefix.size() ||
        std::string_view(buf, kReplyPrefix.size()) != kReplyPrefix)
      continue;
    FoundModuleRecord rec{};
    if (ParseReply(buf, size_t(n), &rec) == 0) {
      std::lock_guard<std::mutex> g(m_recordsLock);
      m_records.push_back(rec);
    }
  }
}

void CModuleFinder::ListenerThread() {
  char buf[kMaxDatagram + 1];
  int result = 0;
  while (result == 0) {
    // At most until just past the time-out, so the listener ends as soon as it has passed.
    const DWORD elapsed = GetTickCount() - m_requestTick;
    const DWORD untilTimeout = elapsed > m_timeoutMs ? 0 : m_timeoutMs - elapsed + 1;
    const DWORD waitMs = untilTimeout < DWORD(m_listenWaitMs) ? untilTimeout : m_listenWaitMs;
    const fdio::IoResult w = fdio::Wait(m_listenSocket, POLLIN, fdio::Deadline::In(waitMs));
    // Readable, or an error the socket reports (a refused request): the receive tells.
    if (w == fdio::IoResult::kDone || w == fdio::IoResult::kError) ReadQueued(buf);
    int count = GetModuleCount();
    if (count > 0 && count == m_expectedCount) {
      result = kEndAllAnswered;
    } else if (DWORD(GetTickCount() - m_requestTick) > m_timeoutMs) {
      result = kEndTimeout;
    } else if (m_stopEvent.Wait(1) == WAIT_OBJECT_0) {
      m_stopEvent.Reset();
      Sleep(10);
      result = kEndStopped;
    }
  }
  m_listening = false;
  {
    std::lock_guard<std::mutex> g(m_endLock);
    m_endResult = result;
  }
  m_endCv.notify_all();
}
