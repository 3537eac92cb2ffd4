#include "tagdb/remotelink/remote_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"
#include "tagdb/remotelink/remote_records.h"
#include "win32/fdwait.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

using fdio::Deadline;
using fdio::IoResult;

DWORD Be32(const BYTE *p) {
  return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | DWORD(p[3]);
}
WORD Be16(const BYTE *p) { return WORD(p[0] << 8 | p[1]); }
void PutBe32(std::string &s, DWORD v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += char(BYTE(v >> shift));
}
void PutBe16(std::string &s, WORD v) {
  s += char(BYTE(v >> 8));
  s += char(BYTE(v));
}

// One TCP socket; closed when its last user lets it go, so a sender that still holds it can
// never write into a descriptor that has been reused for something else.
struct LinkSocket {
  explicit LinkSocket(int f) : fd(f) {}
  ~LinkSocket() { ::close(fd); }
  LinkSocket(const LinkSocket &) = delete;
  LinkSocket &operator=(const LinkSocket &) = delete;
  // Wakes every thread that waits on the socket.
  void Shutdown() const { ::shutdown(fd, SHUT_RDWR); }
  const int fd;
};

// Switches on TCP keep-alive: first probe after 3 s of silence, then every 10 s.
bool SetKeepAlive(int fd) {
  int on = 1;
  int idle = CRemoteStationLink::kKeepAliveIdleSeconds;
  int interval = CRemoteStationLink::kKeepAliveIntervalSeconds;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

std::shared_ptr<LinkSocket> MakeSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (!SetKeepAlive(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<LinkSocket>(fd);
}

DeviceKind MirroredDeviceKind(BYTE kind) {
  switch (kind) {
    case 0:
      return DeviceKindModbus;
    case 1:
      return DeviceKindIoModule;
    case 2:
      return DeviceKindMirrored2;
    case 3:
      return DeviceKindMirrored4;
    case 5:
      return DeviceKindFieldbus;
    default:
      return DeviceKindRemoteStation;
  }
}

// Kind, area, address, command and channel of a mirrored tag from its record.
void ApplyTagKind(ORS485Tag *t, const VirtualTag &v) {
  auto commandOf = [&] {
    int index = v.m_subType < kCommandCount ? int(v.m_subType) : kCommandNone;
    t->m_commandIndex = index;
    t->m_commandName = std::string(CommandName(index < kNamedCommandCount ? index : -1));
    t->m_channel = LONG(v.m_address);
    t->m_area = AreaRegisterInput;
  };
  switch (v.m_kind) {
    case 0:
      t->m_kind = TagKindModbus;
      if (v.m_subType <= 3) t->m_area = ModbusArea(v.m_subType);
      t->m_address = v.m_address;
      break;
    case 1:
      t->m_kind = TagKindIoModule;
      commandOf();
      break;
    case 2:
      t->m_kind = TagKindMirrored2;
      if (v.m_subType <= 3) t->m_area = ModbusArea(v.m_subType);
      break;
    case 3:
      t->m_kind = TagKindMirrored4;
      if (v.m_subType <= 1)
        t->m_area = AreaCoilOutput;
      else if (v.m_subType <= 3)
        t->m_area = AreaRegisterOutput;
      break;
    case 5:
      t->m_kind = TagKindFieldbus;
      commandOf();
      break;
    default:
      t->m_kind = TagKindIoModule;
      break;
  }
}

std::mutex g_invokerMutex;
CRemoteStationLink::WindowThreadInvoker g_invoker;

// Runs fn on the window thread when the application gave a way to, else here.
void RunOnWindowThread(std::function<void()> fn) {
  CRemoteStationLink::WindowThreadInvoker invoker;
  {
    std::lock_guard<std::mutex> lock(g_invokerMutex);
    invoker = g_invoker;
  }
  if (invoker)
    invoker(std::move(fn));
  else
    fn();
}

}  // namespace

// The working state of a link that has been used.
struct RemoteLinkState {
  explicit RemoteLinkState(CRemoteStationLink *l) : link(l) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pending.reserve(CRemoteStationLink::kMaxPacket);
  }
  ~RemoteLinkState() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  static void Destroy(RemoteLinkState *s) {
    s->StopAll();
    delete s;
  }

  // ---- the stop event: signalled by Stop, reset by OpenSocket
  void Wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }
  void ResetWake() {
    uint64_t v;
    if (wakeFd >= 0)
      while (::read(wakeFd, &v, sizeof v) > 0) {}
  }
  // Waits up to ms of the process clock for the stop event; true when it is signalled (or
  // the wait fails).
  bool WaitWake(DWORD ms) {
    return fdio::Wait(wakeFd, POLLIN, Deadline::In(ms)) != IoResult::kTimedOut;
  }

  // The owner's Modbus time-out, at least 500 ms.
  DWORD WaitMs() const {
    DWORD t = link->m_owner ? link->m_owner->m_pParams->m_modbusTimeout : 0;
    return t < CRemoteStationLink::kMinWaitMs ? CRemoteStationLink::kMinWaitMs : t;
  }
  bool Stale(uint64_t e) const { return stopping.load() > 0 || epoch.load() != e; }

  void ResetStreamState() {
    pending.clear();
    hunting = false;
    assembling = false;
    assembled = 0;
  }

  // ---- connection
  bool ConnectOn(const std::shared_ptr<LinkSocket> &sock, uint64_t e);
  void ReceiveProc(uint64_t e, std::shared_ptr<LinkSocket> sock);
  void ConnectProc(uint64_t e);
  void StopAll();
  bool SendOn(const LinkSocket &sock, const BYTE *data, size_t n);

  // ---- stream
  void OnPacket(const BYTE *packet, size_t n);

  // Takes the tree lock and then the tag-value lock, never waiting for one while holding
  // the other; false when the link is being stopped meanwhile (whoever stops it may hold
  // one of them).
  bool LockTreeAndValues() {
    for (;;) {
      if (g_configTreeLock.TryEnter()) {
        if (g_tagValueLock.TryEnter()) return true;
        g_configTreeLock.Leave();
      }
      if (stopping.load() > 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static void UnlockTreeAndValues() {
    g_tagValueLock.Leave();
    g_configTreeLock.Leave();
  }

  CRemoteStationLink *const link;
  int wakeFd = -1;

  // Guards the sockets, the thread handles and the enabled flag's changes.
  RankedMutex mutex{LockRank::kConnection, "remote link"};
  std::atomic<uint64_t> epoch{0};          // raised by every Stop
  std::atomic<int> stopping{0};            // stops under way (two may overlap)
  std::shared_ptr<LinkSocket> connecting;  // made by OpenSocket, not yet connected
  std::shared_ptr<LinkSocket> live;        // the established connection
  std::thread receiveThread;
  std::thread connectThread;
  std::atomic<unsigned> connections{0};
  RankedMutex sendMutex{LockRank::kLeaf, "remote link send"};  // one frame at a time
  DWORD writeId = 0;                                           // under sendMutex

  // ---- stream parser (receive thread)
  std::vector<BYTE> pending;  // bytes of an incomplete packet, at most one packet
  bool hunting = false;       // dropping bytes up to the next trailer
  std::vector<BYTE> work;

  // ---- message assembly (receive thread)
  std::vector<BYTE> assembly;  // kAssemblySize once used
  bool assembling = false;
  DWORD messageId = 0;
  DWORD totalLength = 0;
  DWORD assembled = 0;
  BYTE expectedSequence = 0;
  WORD messageType = 0;
  WORD payloadLength = 0;

  // ---- configuration
  COwningObList<VirtualDevice> configuration;
  RankedMutex mapMutex{LockRank::kLeaf, "remote link tag map"};  // after g_tagValueLock
  std::unordered_map<WORD, ORS485Tag *> tagMap;
};

// ---- CRemoteStationLink

RemoteLinkState &CRemoteStationLink::State() {
  std::call_once(m_stateOnce, [this] {
    m_state.get_deleter().destroy = &RemoteLinkState::Destroy;
    m_state.reset(new RemoteLinkState(this));
  });
  return *m_state;
}

void CRemoteStationLink::SetWindowThreadInvoker(WindowThreadInvoker invoker) {
  std::lock_guard<std::mutex> lock(g_invokerMutex);
  g_invoker = std::move(invoker);
}

bool CRemoteStationLink::IsConnected() const {
  RemoteLinkState *s = &const_cast<CRemoteStationLink *>(this)->State();
  if (!IsEnabled()) return false;
  std::lock_guard<RankedMutex> lock(s->mutex);
  return s->live != nullptr && IsEnabled();
}

unsigned CRemoteStationLink::ConnectionCount() const {
  return const_cast<CRemoteStationLink *>(this)->State().connections.load();
}

bool CRemoteStationLink::OpenSocket() {
  RemoteLinkState &s = State();
  std::lock_guard<RankedMutex> lock(s.mutex);
  if (IsEnabled() || s.stopping.load() > 0 || s.wakeFd < 0) return false;
  s.ResetWake();
  if (s.connecting) s.connecting->Shutdown();
  s.connecting = MakeSocket();
  return s.connecting != nullptr;
}

bool CRemoteStationLink::Connect() {
  RemoteLinkState &s = State();
  std::shared_ptr<LinkSocket> sock;
  uint64_t e;
  {
    std::lock_guard<RankedMutex> lock(s.mutex);
    if (IsEnabled()) return false;
    sock = s.connecting;
    e = s.epoch.load();
  }
  if (!sock) return false;
  return s.ConnectOn(sock, e);
}

void CRemoteStationLink::Stop() {
  m_enabled = 0;
  State().StopAll();
}

bool CRemoteStationLink::SendAll(const BYTE *data, size_t n) {
  RemoteLinkState *s = &State();
  std::shared_ptr<LinkSocket> sock;
  {
    std::lock_guard<RankedMutex> lock(s->mutex);
    if (IsEnabled()) sock = s->live;
  }
  if (!sock) return false;
  std::lock_guard<RankedMutex> send(s->sendMutex);
  return s->SendOn(*sock, data, n);
}

bool CRemoteStationLink::SendWrite(ORS485Tag *tag) {
  RemoteLinkState *s = &State();
  if (!tag) return false;
  std::shared_ptr<LinkSocket> sock;
  {
    std::lock_guard<RankedMutex> lock(s->mutex);
    if (IsEnabled()) sock = s->live;
  }
  if (!sock) return false;
  {
    // Only a tag that the station's current configuration names under this id.
    std::lock_guard<RankedMutex> lock(s->mapMutex);
    auto it = s->tagMap.find(tag->m_tagId);
    if (it == s->tagMap.end() || it->second != tag) {
      QTRACE(kTraceLink, "write of %s refused: the station's configuration names no such tag",
             tag->m_name.c_str());
      return false;
    }
  }
  VirtualTag record;
  record.m_tagId = tag->m_tagId;
  if (FAILED(VariantCopy(&record.m_value, &tag->m_value))) return false;
  mfc::CMemorySink sink;
  try {
    mfc::CArchive ar(sink);
    record.Serialize(ar);
  } catch (const mfc::CArchiveException &) {
    return false;
  }
  const std::string &payload = sink.data();
  if (payload.size() > kMaxWritePayload) return false;
  std::lock_guard<RankedMutex> send(s->sendMutex);
  std::string frame;
  frame.reserve(payload.size() + kWriteHeaderSize + kTrailerSize);
  PutBe32(frame, ++s->writeId);
  PutBe32(frame, DWORD(payload.size()));
  PutBe16(frame, 2);
  frame += payload;
  frame.append(kTrailer, kTrailerSize);
  return s->SendOn(*sock, reinterpret_cast<const BYTE *>(frame.data()), frame.size());
}

void CRemoteStationLink::MarkMirroredTagsBad() {
  RemoteLinkState &s = State();
  if (!m_owner || !s.LockTreeAndValues()) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (ORS485Tag *t : m_owner->m_pParams->m_mirroredTags) {
    t->m_quality = kTagQualityCommFailure;
    t->m_timestamp = now;
  }
  RemoteLinkState::UnlockTreeAndValues();
}

// ---- connection

bool RemoteLinkState::SendOn(const LinkSocket &sock, const BYTE *data, size_t n) {
  const IoResult r = fdio::WriteAll(sock.fd, data, n, Deadline::In(WaitMs()));
  if (r != IoResult::kDone)
    QTRACE(kTraceLink, "%s:%u: send of %zu bytes %s", link->m_peerAddress.c_str(),
           unsigned(link->m_peerPort), n, fdio::IoResultName(r));
  return r == IoResult::kDone;
}

bool RemoteLinkState::ConnectOn(const std::shared_ptr<LinkSocket> &sock, uint64_t e) {
  auto fail = [&] {
    std::lock_guard<RankedMutex> lock(mutex);
    if (connecting == sock) connecting.reset();
    return false;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(link->m_peerPort));
  std::string peer = link->m_peerAddress;
  if (link->m_peerPort == 0 || link->m_peerPort > 0xFFFF ||
      ::inet_pton(AF_INET, peer.c_str(), &addr.sin_addr) != 1)
    return fail();
  if (::connect(sock->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS)
    return fail();
  // Wait for the station's first bytes. A refused or failed connection shows as an error
  // on the socket.
  const DWORD wait = WaitMs();
  bool readable = false;
  for (int i = 0; i < CRemoteStationLink::kConnectWaits && !readable; ++i) {
    pollfd p[2] = {{sock->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const IoResult r = fdio::WaitAny(p, 2, Deadline::In(wait));
    if (r == IoResult::kError) return fail();
    if (p[1].revents || Stale(e)) return fail();
    if (r == IoResult::kTimedOut || p[0].revents == 0) continue;
    // A refused connection reports readable too: the socket's error decides.
    int error = 0;
    socklen_t len = sizeof error;
    if ((p[0].revents & (POLLERR | POLLNVAL)) ||
        ::getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
      return fail();
    if (p[0].revents & POLLIN)
      readable = true;
    else if (p[0].revents & POLLHUP)
      return fail();
  }
  if (!readable) {
    QTRACE(kTraceLink, "%s:%u: nothing came after the connect", peer.c_str(),
           unsigned(link->m_peerPort));
    return fail();
  }

  std::thread previous;
  {
    std::lock_guard<RankedMutex> lock(mutex);
    if (connecting == sock) connecting.reset();
    if (Stale(e)) return false;  // stopped meanwhile: the link stays stopped
    ResetStreamState();
    {
      // The ids of the previous connection mean nothing on this one: no write goes out and
      // no value is stored under them until this connection's configuration has been matched.
      std::lock_guard<RankedMutex> mapLock(mapMutex);
      tagMap.clear();
    }
    live = sock;
    link->m_enabled = 1;
    previous = std::move(receiveThread);
    try {
      receiveThread = std::thread(&RemoteLinkState::ReceiveProc, this, e, sock);
    } catch (const std::system_error &) {
      link->m_enabled = 0;
      live.reset();
      receiveThread = std::move(previous);
      return false;
    }
    ++connections;
  }
  if (previous.joinable()) previous.join();
  return true;
}

void RemoteLinkState::ReceiveProc(uint64_t e, std::shared_ptr<LinkSocket> sock) {
  const DWORD wait = WaitMs();
  BYTE buf[CRemoteStationLink::kMaxPacket];
  const char *why = "error";
  for (;;) {
    if (Stale(e) || !link->IsEnabled()) return;
    pollfd p[2] = {{sock->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const IoResult w = fdio::WaitAny(p, 2, Deadline::In(wait));
    if (w == IoResult::kError) break;
    if (p[1].revents) return;
    if (w == IoResult::kTimedOut || p[0].revents == 0) continue;
    // Readable, hung up or failed: the read tells which.
    size_t n = 0;
    const IoResult r = fdio::ReadSome(sock->fd, buf, sizeof buf, Deadline::InMs64(0), &n);
    if (r == IoResult::kDone) {
      link->ParseStream(buf, n);
      continue;
    }
    if (r == IoResult::kTimedOut) continue;
    why = r == IoResult::kClosed ? "closed by the station" : "receive failed";
    break;
  }
  QTRACE(kTraceLink, "%s:%u: connection lost (%s), reconnecting", link->m_peerAddress.c_str(),
         unsigned(link->m_peerPort), why);
  // The connection is lost: the mirrored tags go bad and the connect thread takes over.
  if (Stale(e)) return;
  link->MarkMirroredTagsBad();
  std::thread previous;
  {
    std::lock_guard<RankedMutex> lock(mutex);
    if (Stale(e)) return;
    if (live == sock) live.reset();
    sock->Shutdown();
    previous = std::move(connectThread);
    try {
      connectThread = std::thread(&RemoteLinkState::ConnectProc, this, e);
    } catch (const std::system_error &) {
      link->m_enabled = 0;  // cannot retry: the link goes idle
    }
  }
  if (previous.joinable()) previous.join();
}

void RemoteLinkState::ConnectProc(uint64_t e) {
  for (;;) {
    if (WaitWake(CRemoteStationLink::kReconnectDelayMs) || Stale(e) || !link->IsEnabled()) return;
    std::shared_ptr<LinkSocket> sock = MakeSocket();
    if (!sock) continue;
    {
      std::lock_guard<RankedMutex> lock(mutex);
      if (Stale(e)) return;
      connecting = sock;
    }
    if (ConnectOn(sock, e)) return;
  }
}

void RemoteLinkState::StopAll() {
  std::thread r, c;
  {
    std::lock_guard<RankedMutex> lock(mutex);
    link->m_enabled = 0;
    ++stopping;
    ++epoch;
    Wake();
    if (live) live->Shutdown();
    if (connecting) connecting->Shutdown();
    r = std::move(receiveThread);
    c = std::move(connectThread);
  }
  // Each thread joins the one it follows, so joining these two reaches all of them.
  const auto self = std::this_thread::get_id();
  if (r.joinable()) {
    if (r.get_id() == self)
      r.detach();
    else
      r.join();
  }
  if (c.joinable()) {
    if (c.get_id() == self)
      c.detach();
    else
      c.join();
  }
  // The last of overlapping stops clears up, once every thread has been joined: the
  // receive thread may still be parsing while an earlier stop joins it.
  std::lock_guard<RankedMutex> lock(mutex);
  if (stopping.load() == 1) {
    live.reset();
    connecting.reset();
    ResetStreamState();
  }
  --stopping;
}

// ---- stream

void CRemoteStationLink::ParseStream(const BYTE *data, size_t n) {
  RemoteLinkState &s = State();
  std::vector<BYTE> &buf = s.work;
  buf.assign(s.pending.begin(), s.pending.end());
  buf.insert(buf.end(), data, data + n);
  s.pending.clear();
  const BYTE *trailer = reinterpret_cast<const BYTE *>(kTrailer);
  size_t pos = 0;
  const size_t size = buf.size();
  for (;;) {
    if (s.hunting) {
      // Drop everything up to and including the next intact trailer.
      auto it = std::search(buf.begin() + long(pos), buf.end(), trailer, trailer + kTrailerSize);
      if (it == buf.end()) {
        // Keep the bytes that may begin a trailer.
        size_t keep = std::min(size - pos, kTrailerSize - 1);
        s.pending.assign(buf.end() - long(keep), buf.end());
        return;
      }
      pos = size_t(it - buf.begin()) + kTrailerSize;
      s.hunting = false;
      QTRACE(kTraceLink, "resynchronised after the next trailer");
      continue;
    }
    size_t left = size - pos;
    if (left < kHeaderSize) {
      s.pending.assign(buf.begin() + long(pos), buf.end());
      return;
    }
    const BYTE *p = buf.data() + pos;
    size_t packet = kHeaderSize + Be16(p + 10) + kTrailerSize;
    if (packet > kMaxPacket) {
      // A packet that cannot fit the packet buffer: resynchronise.
      QTRACE(kTraceLink, "packet of %zu bytes dropped (at most %zu), resynchronising", packet,
             kMaxPacket);
      s.hunting = true;
      continue;
    }
    if (left < packet) {
      s.pending.assign(buf.begin() + long(pos), buf.end());
      return;
    }
    if (std::memcmp(p + packet - kTrailerSize, trailer, kTrailerSize) != 0) {
      QTRACE(kTraceLink, "packet dropped: trailer damaged, resynchronising");
      s.hunting = true;
      continue;
    }
    s.OnPacket(p, packet);
    pos += packet;
  }
}

void RemoteLinkState::OnPacket(const BYTE *packet, size_t n) {
  (void)n;
  const DWORD id = Be32(packet);
  const DWORD total = Be32(packet + 4);
  const WORD type = Be16(packet + 8);
  const WORD length = Be16(packet + 10);
  const BYTE sequence = packet[13];
  const BYTE *payload = packet + CRemoteStationLink::kHeaderSize;
  payloadLength = length;

  if (assembling && sequence == expectedSequence) {
    if (DWORD(length) > totalLength - assembled) {
      assembling = false;  // more than the message said it holds
      QTRACE(kTraceLink, "message %u dropped: more payload than its total of %u", unsigned(id),
             unsigned(totalLength));
      return;
    }
    std::memcpy(assembly.data() + assembled, payload, length);
    assembled += length;
    ++expectedSequence;
  } else {
    // Out of sequence: the message being assembled is abandoned. A first packet begins the
    // next message at once; any other packet is dropped.
    if (assembling)
      QTRACE(kTraceLink, "message %u dropped: packet %u came instead of %u", unsigned(messageId),
             unsigned(sequence), unsigned(expectedSequence));
    assembling = false;
    if (sequence != 1) {
      QTRACE(kTraceLink, "packet %u of message %u dropped: not part of a message begun",
             unsigned(sequence), unsigned(id));
      return;
    }
    if (total > CRemoteStationLink::kAssemblySize || length > total) {
      QTRACE(kTraceLink, "message %u dropped: total %u, first payload %u", unsigned(id),
             unsigned(total), unsigned(length));
      return;
    }
    if (assembly.size() < CRemoteStationLink::kAssemblySize)
      assembly.resize(CRemoteStationLink::kAssemblySize);
    assembling = true;
    messageId = id;
    totalLength = total;
    messageType = type;
    std::memcpy(assembly.data(), payload, length);
    assembled = length;
    expectedSequence = 2;
  }
  if (assembled < totalLength) return;
  assembling = false;
  if (messageType == 1)
    link->OnConfigurationMessage(assembly.data(), assembled, link->m_owner);
  else if (messageType == 2)
    link->OnValuesMessage(assembly.data(), assembled);
}

// ---- messages

namespace {

ORS485Tag *MakeMirroredTag(const VirtualTag &v, const FILETIME &now) {
  auto *t = new ORS485Tag;
  t->m_name = v.m_name;
  t->m_tagId = v.m_tagId;
  t->m_requestedType = v.m_value.vt;
  t->m_quality = v.m_quality;
  t->m_timestamp = now;
  if (!t->SetValue(v.m_value)) t->m_quality = kTagQualityBad;
  ApplyTagKind(t, v);
  return t;
}

template <class List>
ORS485Tag *FindMirroredTag(List &tags, const std::string &name,
                           const std::unordered_set<ORS485Tag *> &mirrored,
                           const std::unordered_set<ORS485Tag *> &taken) {
  for (ORS485Tag *t : tags)
    if (mirrored.count(t) && !taken.count(t) && NamesEqualNoCase(t->m_name, name)) return t;
  return nullptr;
}

}  // namespace

bool CRemoteStationLink::OnConfigurationMessage(const BYTE *payload, size_t n, ODevice *owner) {
  RemoteLinkState &s = State();
  COwningObList<VirtualDevice> list;
  if (!owner || !remote::ReadDeviceList(payload, n, list)) return false;
  std::vector<OTagGroup *> added;
  bool changed = false;
  if (!s.LockTreeAndValues()) return false;
  {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ODeviceParams &params = *owner->m_pParams;
    std::lock_guard<RankedMutex> mapLock(s.mapMutex);
    s.tagMap.clear();
    if (params.m_configBuilt != 1) {
      // The first description of the station: build its mirror under the owner.
      auto makeTag = [&](const VirtualTag &v, OTagGroup *parent) {
        ORS485Tag *t = MakeMirroredTag(v, now);
        t->m_parent = parent;
        params.m_mirroredTags.push_back(t);
        s.tagMap[v.m_tagId] = t;
        return t;
      };
      for (VirtualDevice *vd : list.m_list) {
        auto *dev = new ODevice;
        dev->m_name = vd->m_name;
        ODeviceParams &p = *dev->m_pParams;
        p.m_moduleName = vd->m_moduleName;
        p.m_moduleCode = 0;
        p.m_servedByLink = 1;
        p.m_protocol = ProtocolRemoteLink;
        p.m_kind = MirroredDeviceKind(vd->m_kind);
        dev->m_parent = owner;
        owner->m_groups.push_back(dev);
        added.push_back(dev);
        for (VirtualGroup *vg : vd->m_groups.m_list) {
          auto *g = new OTagGroup;
          g->m_name = vg->m_name;
          g->m_parent = dev;
          for (VirtualTag *vt : vg->m_tags.m_list) g->m_tags.push_back(makeTag(*vt, g));
          dev->m_groups.push_back(g);
          added.push_back(g);
        }
        for (VirtualTag *vt : vd->m_tags.m_list) dev->m_tags.push_front(makeTag(*vt, dev));
      }
      params.m_configBuilt = 1;
      changed = true;
    } else {
      // The mirror exists: the message's ids go to the mirrored tags of the same device,
      // group and tag name. Mirrored tags that it no longer names go bad.
      std::unordered_set<ORS485Tag *> mirrored(params.m_mirroredTags.begin(),
                                               params.m_mirroredTags.end());
      std::unordered_set<ORS485Tag *> taken;
      auto assign = [&](ORS485Tag *t, const VirtualTag &v) {
        if (!t) return;
        taken.insert(t);
        s.tagMap[v.m_tagId] = t;
        if (t->m_tagId != v.m_tagId) {
          t->m_tagId = v.m_tagId;
          changed = true;
        }
      };
      for (VirtualDevice *vd : list.m_list) {
        ODevice *dev = nullptr;
        for (OTagGroup *g : owner->m_groups) {
          auto *d = dynamic_cast<ODevice *>(g);
          if (d && d->m_pParams->m_servedByLink == 1 && NamesEqualNoCase(d->m_name, vd->m_name)) {
            dev = d;
            break;
          }
        }
        if (!dev) continue;
        for (VirtualTag *vt : vd->m_tags.m_list)
          assign(FindMirroredTag(dev->m_tags, vt->m_name, mirrored, taken), *vt);
        for (VirtualGroup *vg : vd->m_groups.m_list) {
          for (OTagGroup *g : dev->m_groups) {
            if (dynamic_cast<ODevice *>(g) || !NamesEqualNoCase(g->m_name, vg->m_name)) continue;
            for (VirtualTag *vt : vg->m_tags.m_list)
              assign(FindMirroredTag(g->m_tags, vt->m_name, mirrored, taken), *vt);
            break;
          }
        }
      }
      std::unordered_set<ORS485Tag *> reachable;
      for (auto &[id, t] : s.tagMap) reachable.insert(t);
      for (ORS485Tag *t : params.m_mirroredTags)
        if (!reachable.count(t)) {
          t->m_quality = kTagQualityCommFailure;
          t->m_timestamp = now;
        }
    }
    s.configuration.RemoveAll();
    s.configuration.m_list.swap(list.m_list);
  }
  RemoteLinkState::UnlockTreeAndValues();

  if (changed) {
    if (CDoc *doc = g_pDocument) {
      RunOnWindowThread([doc, added] {
        doc->SetModifiedFlag(true);
        for (OTagGroup *node : added) doc->UpdateAllViews(kHintNodeAdded, node);
      });
    }
  }
  return true;
}

bool CRemoteStationLink::OnValuesMessage(const BYTE *payload, size_t n) {
  RemoteLinkState &s = State();
  COwningObList<VirtualTag> list;
  if (!m_owner || !remote::ReadTagList(payload, n, list)) return false;
  if (!s.LockTreeAndValues()) return false;
  {
    // Only tags that are still mirrored tags of the owner (the user may have deleted some).
    const auto &mirroredList = m_owner->m_pParams->m_mirroredTags;
    std::unordered_set<ORS485Tag *> mirrored(mirroredList.begin(), mirroredList.end());
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::lock_guard<RankedMutex> mapLock(s.mapMutex);
    for (VirtualTag *v : list.m_list) {
      auto it = s.tagMap.find(v->m_tagId);
      if (it == s.tagMap.end() || !mirrored.count(it->second)) continue;
      ORS485Tag *t = it->second;
      t->m_timestamp = now;
      t->m_quality = t->SetValue(v->m_value) ? v->m_quality : kTagQualityBad;
      if (t->m_kind == TagKindModbus)
        t->m_address = v->m_address;
      else if (t->m_kind == TagKindIoModule)
        t->m_channel = LONG(v->m_address);
    }
  }
  RemoteLinkState::UnlockTreeAndValues();
  return true;
}
