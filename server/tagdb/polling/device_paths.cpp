// Device paths through the per-COM-port I/O channels (serial modules and backplane cards),
// the fieldbus master and the remote-station link.
#include "tagdb/polling/device_paths.h"

#include <cmath>
#include <system_error>
#include <thread>

#include "comlyn/comlyn.h"
#include "tagdb/document/document.h"
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/polling/device_values.h"
#include "tagdb/remotelink/remote_link.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

constexpr DWORD kCacheReuseMs = 10;

CIoChannels *g_installedChannels = nullptr;

// A cache is reused while it holds a good read no older than 10 ms.
bool Fresh(const ODeviceReadCache &c, const FILETIME &now) {
  return c.valid && c.result == 0 && ElapsedMilliseconds(c.time, now) <= kCacheReuseMs;
}

void Refresh(ODeviceReadCache &c, DWORD value, WORD result) {
  c.result = result;
  if (result == 0) {
    c.value = value;
    c.time = NowFileTime();
    c.valid = true;
  }
}

VARIANT UI4(DWORD v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_UI4;
  r.ulVal = v;
  return r;
}
VARIANT R4(float v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R4;
  r.fltVal = v;
  return r;
}
VARIANT Bool(DWORD group, LONG bit) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BOOL;
  r.boolVal = (bit >= 0 && bit < 32) ? BitToVariantBool(group & (1u << bit)) : VARIANT_FALSE;
  return r;
}

// Stores one tag's reading: the value and 0xC0 on result 0, otherwise quality 0.
void Store(ORS485Tag *tag, WORD result, const VARIANT &v, const FILETIME &t) {
  CLockGuard lock(g_tagValueLock);
  tag->m_timestamp = t;
  tag->m_quality = (result == 0 && tag->SetValue(v)) ? kTagQualityGood : kTagQualityBad;
}

// Marks every tag of the list bad; why goes to the trace.
void MarkBad(ODevice *dev, OTagList &list, const char *why) {
  QTRACE(kTracePoll, "%s: %s, %zu tags quality 0", TraceDeviceName(dev).c_str(), why, list.size());
  const FILETIME t = NowFileTime();
  CLockGuard lock(g_tagValueLock);
  for (ORS485Tag *tag : list) {
    tag->m_quality = kTagQualityBad;
    tag->m_timestamp = t;
  }
}

bool TakesRawDigitalIn(DWORD code) { return code == 0x53491; }
bool TakesRawDigitalOut(DWORD code) { return code == 0x3447 || code == 0x3454 || code == 0x53491; }
// The modules whose output word is written whole with the channel's own command.
bool WritesRawDigitalOut(DWORD code, bool onBoard) {
  return code == 0x53491 || (!onBoard && (code == 0x3447 || code == 0x3454));
}

// The module's addressing, as every channel operation takes it.
struct ModuleAddress {
  CIoChannel *ch;
  int port;
  int address;
  int slot;
  DWORD checksum;
  DWORD timeout;
  DWORD code;
};

ModuleAddress AddressOf(ODevice *dev, CIoChannel *ch) {
  ODeviceParams *p = dev->m_pParams;
  return {ch,
          int(p->m_comPort),
          int(p->m_moduleAddress),
          p->m_onBoard ? int(p->m_slot) : -1,
          DWORD(p->m_checksum),
          p->m_moduleTimeout,
          dev->GetModuleTypeCode()};
}

WORD ReadDigitalInputs(ODevice *dev, const ModuleAddress &m, DWORD *value) {
  ODeviceParams *p = dev->m_pParams;
  BYTE bits[64] = {};
  if (TakesRawDigitalIn(m.code))
    return m.ch->ReadDIRaw(m.port, m.address, m.slot, m.checksum, m.timeout, 0, value, m.code);
  return m.ch->ReadDI(m.port, m.address, m.slot, p->m_digitalInputs, p->m_digitalOutputs,
                      m.checksum, m.timeout, value, bits, &dev->m_slotKind);
}

WORD ReadDigitalOutputs(ODevice *dev, const ModuleAddress &m, DWORD *value) {
  ODeviceParams *p = dev->m_pParams;
  BYTE bits[64] = {};
  if (TakesRawDigitalOut(m.code))
    return m.ch->ReadDORaw(m.port, m.address, m.slot, m.checksum, m.timeout, 0, value, m.code);
  return m.ch->ReadDO(m.port, m.address, m.slot, p->m_digitalInputs, p->m_digitalOutputs,
                      m.checksum, m.timeout, value, bits, &dev->m_slotKind);
}

WORD ReadLatchGroup(ODevice *dev, const ModuleAddress &m, int type, DWORD *value) {
  ODeviceParams *p = dev->m_pParams;
  BYTE bits[64] = {};
  return m.ch->ReadLatch(m.port, m.address, m.slot, p->m_digitalInputs, p->m_digitalOutputs, type,
                         m.checksum, m.timeout, value, bits, &dev->m_slotKind);
}

// A group read through a cache. The group is read from the device at most once per pass
// (readThisPass), whatever the order of the group and bit tags in the list; bit tags also
// take a good reading of the last 10 ms. A good reading refreshes the cache.
WORD CachedGroup(ODevice *dev, ODeviceReadCache &cache, bool bitTag, bool &readThisPass,
                 DWORD *value, WORD (*read)(ODevice *, const ModuleAddress &, DWORD *),
                 const ModuleAddress &m) {
  CLockGuard guard(dev->m_cacheLock);
  if (readThisPass || (bitTag && Fresh(cache, NowFileTime()))) {
    *value = cache.value;
    return cache.result;
  }
  DWORD v = 0;
  const WORD r = read(dev, m, &v);
  Refresh(cache, v, r);
  readThisPass = true;
  *value = v;
  return r;
}

void ScanVELKDeviceBody(ODevice *dev, OTagList &list) {
  ODeviceParams *p = dev->m_pParams;
  CIoChannel *ch =
      ValidComNumber(p->m_comPort) ? DeviceIoChannels().Get(int(p->m_comPort)) : nullptr;
  if (!ch) {
    MarkBad(dev, list, "its COM number names no port");
    return;
  }
  // Refused settings leave the line at another module's rate: nothing is sent at that rate.
  if (ch->EnsureOpen(int(p->m_comPort), p->GetBaudRate()) == COMLYN_BAD_SETTINGS) {
    MarkBad(dev, list, "the line cannot take its rate");
    return;
  }
  const ModuleAddress m = AddressOf(dev, ch);
  auto low = [](ODevice *d, const ModuleAddress &a, DWORD *v) {
    return ReadLatchGroup(d, a, 0, v);
  };
  auto high = [](ODevice *d, const ModuleAddress &a, DWORD *v) {
    return ReadLatchGroup(d, a, 1, v);
  };
  bool diRead = false, doRead = false, lowRead = false, highRead = false;
  for (ORS485Tag *tag : list) {
    LONG index, channel;
    {
      CLockGuard lock(g_tagValueLock);
      index = tag->m_commandIndex;
      channel = tag->m_channel;
    }
    WORD result = 1;
    VARIANT v;
    VariantInit(&v);
    DWORD group = 0;
    float f = 0;
    switch (index) {
      case 0:
        result = ch->ReadAI(m.port, m.address, m.slot, channel, p->m_analogInputs, m.checksum,
                            m.timeout, &f, &dev->m_slotKind);
        v = R4(f);
        break;
      case 1:
        result = ch->ReadAO(m.port, m.address, m.slot, channel, p->m_analogOutputs, m.checksum,
                            m.timeout, &f, &dev->m_slotKind);
        v = R4(f);
        break;
      case 2:
        result = CachedGroup(dev, dev->m_diCache, false, diRead, &group, ReadDigitalInputs, m);
        v = UI4(group);
        break;
      case 3:
        result = CachedGroup(dev, dev->m_doCache, false, doRead, &group, ReadDigitalOutputs, m);
        v = UI4(group);
        break;
      case 4:
        result = CachedGroup(dev, dev->m_diCache, true, diRead, &group, ReadDigitalInputs, m);
        v = Bool(group, channel);
        break;
      case 5:
        result = CachedGroup(dev, dev->m_doCache, true, doRead, &group, ReadDigitalOutputs, m);
        v = Bool(group, channel);
        break;
      case 6:
        result = ch->ReadDICounter(m.port, m.address, m.slot, channel, p->m_digitalInputs,
                                   m.checksum, m.timeout, &group, &dev->m_slotKind);
        v = UI4(group);
        break;
      case 7:
        result = ch->ReadCounter(m.port, m.address, m.slot, channel, m.checksum, m.timeout, &group,
                                 &dev->m_slotKind);
        v = UI4(group);
        break;
      case 20:
        result = CachedGroup(dev, dev->m_lowLatchCache, false, lowRead, &group, low, m);
        v = UI4(group);
        break;
      case 21:
        result = CachedGroup(dev, dev->m_lowLatchCache, true, lowRead, &group, low, m);
        v = Bool(group, channel);
        break;
      case 22:
        result = CachedGroup(dev, dev->m_highLatchCache, false, highRead, &group, high, m);
        v = UI4(group);
        break;
      case 23:
        result = CachedGroup(dev, dev->m_highLatchCache, true, highRead, &group, high, m);
        v = Bool(group, channel);
        break;
      default:
        result = 1;  // no command reads this index
        break;
    }
    if (result == 0) {
      Store(tag, 0, v, NowFileTime());
    } else {
      QTRACE(kTracePoll, "%s: command %ld channel %ld gave status %u, quality 0",
             TraceDeviceName(dev).c_str(), long(index), long(channel), result);
      CLockGuard lock(g_tagValueLock);
      tag->m_timestamp = NowFileTime();
      tag->m_quality = kTagQualityBad;  // the value stays
    }
  }
}

// The written value as a number in the device's units: a scaled tag's engineering value is
// taken back to raw units first.
bool RawNumber(const ORS485Tag &tag, double *out) {
  VARIANT r;
  VariantInit(&r);
  if (FAILED(VariantChangeType(&r, &tag.m_value, 0, VT_R8))) return false;
  double x = r.dblVal;
  if (tag.m_scaling && tag.m_requestedType != VT_BOOL && tag.m_pAnalog) {
    const OAnalogData &a = *tag.m_pAnalog;
    const double f = (x - a.m_engLow) / (a.m_engHigh - a.m_engLow);
    if (a.m_squareRoot == 0) {
      x = a.m_rawLow + f * (a.m_rawHigh - a.m_rawLow);
    } else {
      if (!(f >= 0)) return false;
      x = a.m_rawLow + f * f * (a.m_rawHigh - a.m_rawLow);
    }
  }
  if (!std::isfinite(x)) return false;
  *out = x;
  return true;
}

bool OutputWord(const ORS485Tag &tag, DWORD *out) {
  VARIANT r;
  VariantInit(&r);
  if (FAILED(VariantChangeType(&r, &tag.m_value, 0, VT_UI4))) {
    // Negative 32-bit values are output words too.
    if (FAILED(VariantChangeType(&r, &tag.m_value, 0, VT_I4))) return false;
  }
  *out = r.ulVal;
  return true;
}

int BitOf(const ORS485Tag &tag) {
  VARIANT r;
  VariantInit(&r);
  if (FAILED(VariantChangeType(&r, &tag.m_value, 0, VT_BOOL))) return 0;
  return VariantBoolToBit(WORD(r.boolVal));
}

DWORD WithBit(DWORD word, LONG bit, int on) {
  if (bit < 0 || bit > 31) return word;
  return on ? (word | (1u << bit)) : (word & ~(1u << bit));
}

// Fieldbus arguments of the device.
bool ValidFieldbus(const ODeviceParams *p) {
  return p->m_slot >= 0 && p->m_slot < kAnalogCardSlots;
}

}  // namespace

CIoChannels &DeviceIoChannels() {
  if (g_installedChannels) return *g_installedChannels;
  static CIoChannels channels;
  return channels;
}

void InstallDeviceIoChannels(CIoChannels *channels) { g_installedChannels = channels; }

int ScanVELKDevice(ODevice *dev) {
  if (dev->m_pScanList) ScanVELKDeviceBody(dev, *dev->m_pScanList);
  return 0;
}

void ReadModuleTags(ODevice *dev, OTagList &list) {
  // The module pass runs on a thread of its own while the caller waits. The worker is handed
  // this call's list itself: another thread may be reading the same device with a list of
  // its own meanwhile, so the list is not passed through the device.
  try {
    std::thread worker([dev, &list] { ScanVELKDeviceBody(dev, list); });
    worker.join();
  } catch (const std::system_error &) {
    MarkBad(dev, list, "no reader thread could be started");  // nothing read
  }
}

int WriteModuleTag(ODevice *dev, ORS485Tag *tag) {
  ODeviceParams *p = dev->m_pParams;
  CIoChannel *ch =
      ValidComNumber(p->m_comPort) ? DeviceIoChannels().Get(int(p->m_comPort)) : nullptr;
  WORD result = 1;
  // As for reads: a line left at another module's rate carries no write for this one.
  if (ch && ch->EnsureOpen(int(p->m_comPort), p->GetBaudRate()) == COMLYN_BAD_SETTINGS)
    ch = nullptr;
  if (ch) {
    const ModuleAddress m = AddressOf(dev, ch);
    const bool onBoard = p->m_onBoard != 0;
    CLockGuard guard(dev->m_cacheLock);
    switch (tag->m_commandIndex) {
      case 1: {
        double x;
        if (!RawNumber(*tag, &x)) break;
        const float f = float(x);
        if (m.code == 0x53491) {
          result = ch->WriteAORaw(m.port, m.address, m.slot, f, m.checksum, m.timeout);
        } else {
          if (m.code == 0x5462 && m.port == 1 && onBoard)
            ch->WriteCardAO(m.slot, int(tag->m_channel), int(tag->m_aoMode), f);
          result = ch->WriteAO(m.port, m.address, m.slot, int(tag->m_channel), p->m_analogOutputs,
                               f, m.checksum, m.timeout, &dev->m_slotKind);
        }
        break;
      }
      case 3: {
        DWORD w;
        if (!OutputWord(*tag, &w)) break;
        if (WritesRawDigitalOut(m.code, onBoard))
          result = ch->WriteDORaw(m.port, m.address, m.slot, m.checksum, m.timeout, 0, w);
        else
          result = ch->WriteDO(m.port, m.address, m.slot, p->m_digitalOutputs, w, m.checksum,
                               m.timeout, &dev->m_slotKind);
        if (result == 0) Refresh(dev->m_doCache, w, 0);
        break;
      }
      case 5: {
        const int bit = BitOf(*tag);
        if (WritesRawDigitalOut(m.code, onBoard)) {
          // The whole word goes out: build it only from outputs the module reported.
          if (!dev->m_doCache.valid || dev->m_doCache.result != 0) {
            DWORD cur = 0;
            const WORD r = ReadDigitalOutputs(dev, m, &cur);
            Refresh(dev->m_doCache, cur, r);
            if (r != 0) {
              result = r;
              break;
            }
          }
          const DWORD w = WithBit(dev->m_doCache.value, tag->m_channel, bit);
          result = ch->WriteDORaw(m.port, m.address, m.slot, m.checksum, m.timeout, 0, w);
          if (result == 0) Refresh(dev->m_doCache, w, 0);
        } else {
          result =
              ch->WriteDOBit(m.port, m.address, m.slot, int(tag->m_channel), p->m_digitalOutputs,
                             bit, m.checksum, m.timeout, &dev->m_slotKind);
          if (result == 0 && dev->m_doCache.valid)
            dev->m_doCache.value = WithBit(dev->m_doCache.value, tag->m_channel, bit);
        }
        break;
      }
      case 6:
        result = ch->ClearDICounter(m.port, m.address, m.slot, int(tag->m_channel),
                                    p->m_digitalInputs, m.checksum, m.timeout, &dev->m_slotKind);
        break;
      case 7:
        result = ch->ClearCounter(m.port, m.address, m.slot, int(tag->m_channel), m.checksum,
                                  m.timeout, &dev->m_slotKind);
        break;
      case 20:
      case 22:
        result = ch->ClearLatch(m.port, m.address, m.slot, m.checksum, m.timeout, &dev->m_slotKind);
        break;
      default:
        break;  // no command writes this index
    }
  }
  if (result != 0)
    QTRACE(kTracePoll, "%s: write of command %ld channel %ld gave status %u, quality 0",
           TraceDeviceName(dev).c_str(), long(tag->m_commandIndex), long(tag->m_channel), result);
  tag->m_timestamp = NowFileTime();
  tag->m_quality = result == 0 ? kTagQualityGood : kTagQualityBad;
  return result == 0 ? 1 : 0;
}

void ReadFieldbusTags(ODevice *dev, OTagList &list) {
  ODeviceParams *p = dev->m_pParams;
  if (!ValidFieldbus(p)) {
    MarkBad(dev, list, "its fieldbus slot is outside 0-7");
    return;
  }
  CKolbusMaster &kolbus = DeviceIoChannels().KolbusMaster();
  const FILETIME T = NowFileTime();
  auto readGroup = [&](DWORD *value) -> WORD {
    WORD w = 0;
    const int r = kolbus.ReadInputGroup(int(p->m_slot), int(p->m_fieldbusPort),
                                        int(p->m_receiverAddress), 0, int(p->m_digitalOutputs), &w);
    *value = w;
    return WORD(r);
  };
  bool diRead = false;  // the input group is read at most once per pass
  for (ORS485Tag *tag : list) {
    LONG index, channel;
    {
      CLockGuard lock(g_tagValueLock);
      index = tag->m_commandIndex;
      channel = tag->m_channel;
    }
    WORD result = 1;
    VARIANT v;
    VariantInit(&v);
    {
      CLockGuard guard(dev->m_cacheLock);
      ODeviceReadCache &di = dev->m_diCache;
      ODeviceReadCache &dout = dev->m_doCache;
      switch (index) {
        case 2: {
          if (!diRead) {
            DWORD g;
            di.result = readGroup(&g);
            di.value = g & 0xFFFF;
            di.time = T;
            di.valid = true;
            diRead = true;
          }
          result = di.result;
          v = UI4(di.value);
          break;
        }
        case 3:
          result = dout.valid ? dout.result : 1;
          v = UI4(dout.value);
          break;
        case 4: {
          if (!diRead &&
              !(di.valid && ElapsedMilliseconds(di.time, NowFileTime()) <= kCacheReuseMs)) {
            DWORD g;
            const WORD r = readGroup(&g);
            di.result = r;
            diRead = true;
            if (r == 0) {
              di.value = g & 0xFFFF;
              di.time = NowFileTime();
              di.valid = true;
            }
          }
          result = di.valid ? di.result : 1;
          v = Bool(di.value, channel);
          break;
        }
        case 5:
          result = dout.valid ? dout.result : 1;
          v = Bool(dout.value, channel);
          break;
        default:
          result = 1;  // no fieldbus command reads this index
          break;
      }
    }
    if (result != 0)
      QTRACE(kTracePoll, "%s: command %ld channel %ld failed, quality 0",
             TraceDeviceName(dev).c_str(), long(index), long(channel));
    Store(tag, result, v, T);
  }
}

int WriteFieldbusTag(ODevice *dev, ORS485Tag *tag) {
  ODeviceParams *p = dev->m_pParams;
  int ok = 0;
  if (ValidFieldbus(p)) {
    CKolbusMaster &kolbus = DeviceIoChannels().KolbusMaster();
    const int slot = int(p->m_slot), port = int(p->m_fieldbusPort), group = int(p->m_senderAddress);
    const int inDio = int(p->m_digitalInputs);
    CLockGuard guard(dev->m_cacheLock);
    if (tag->m_commandIndex == 3) {
      DWORD w;
      if (OutputWord(*tag, &w) &&
          kolbus.WriteOutputGroup(slot, port, group, inDio, 0, WORD(w)) == 0) {
        Refresh(dev->m_doCache, w & 0xFFFF, 0);
        ok = 1;
      }
    } else if (tag->m_commandIndex == 5) {
      // The group is changed from the master's record of what was last written to it, under
      // its own lock, so concurrent bit writes keep each other's bits. The outputs cannot be
      // read back: until this device has written the group, its other bits are unknown and
      // the write fails unsent.
      if (dev->m_doCache.valid &&
          kolbus.WriteOutputBit(slot, port, group, inDio, int(tag->m_channel), BitOf(*tag) == 1) ==
              0) {
        Refresh(dev->m_doCache, kolbus.OutputShadow(slot, port, group), 0);
        ok = 1;
      }
    }
  }
  if (!ok)
    QTRACE(kTracePoll, "%s: write of command %ld channel %ld failed, quality 0",
           TraceDeviceName(dev).c_str(), long(tag->m_commandIndex), long(tag->m_channel));
  tag->m_timestamp = NowFileTime();
  tag->m_quality = ok ? kTagQualityGood : kTagQualityBad;
  return ok;
}

int WriteLinkedTag(ODevice *dev, ORS485Tag *tag) {
  // The station's link is the one of the remote-station device above the mirrored device.
  ODevice *station = dev->m_parent ? dev->m_parent->GetDevice() : nullptr;
  const bool sent = station && station->m_link.SendWrite(tag);
  if (!sent)
    QTRACE(kTracePoll, "%s: write of tag %u not sent over the station's link, quality 0",
           TraceDeviceName(dev).c_str(), unsigned(tag->m_tagId));
  tag->m_quality = sent ? kTagQualityGood : kTagQualityBad;
  return sent ? 1 : 0;
}
