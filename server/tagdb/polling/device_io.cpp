// Device read and write: the dispatch by device kind, the Modbus block reads and writes and
// the simulation of tag values.
#include "tagdb/polling/device_io.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tagdb/document/document.h"
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/modbus/modbus_message.h"
#include "tagdb/modbus/oport.h"
#include "tagdb/polling/device_paths.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

constexpr double kPi = 3.1415926535;

// Why a block's exchange gave no values, for the trace.
const char *FailureText(int state) {
  switch (state) {
    case kMsgTransportFailure:
      return "no reply: not connected, time-out or line failure";
    case kMsgBadFrame:
      return "bad reply frame";
    case kMsgException:
      return "exception reply";
    case kMsgNotFinished:
      return "reply incomplete";
    default:
      return "failed";
  }
}

bool IsSerialModbus(ProtocolVariant v) {
  return v == ProtocolModbusRtu || v == ProtocolModbusAscii;
}

// The low 16 bits of a value of a numeric or boolean type.
bool LowWord(const VARIANT &v, WORD *w) {
  switch (v.vt) {
    // VARIANT_TRUE is -1, so a true value gives 0xFFFF here, not 1. A coil write only tests the
    // word for non-zero, but a boolean written to a register goes out as 65535.
    case VT_BOOL:
      *w = WORD(v.boolVal);
      return true;
    case VT_I2:
      *w = WORD(v.iVal);
      return true;
    case VT_UI2:
      *w = v.uiVal;
      return true;
    case VT_UI1:
      *w = v.bVal;
      return true;
    // Both types share the union's storage, so ulVal reads either. Register writes of 32-bit types
    // leave BuildModbusWriteBody as two registers before LowWord is called, so these cases serve
    // coils only.
    case VT_I4:
    case VT_UI4:
      *w = WORD(v.ulVal & 0xFFFFu);
      return true;
    default: {
      VARIANT i;
      VariantInit(&i);
      // The conversion goes into a local, so the caller's value stays as it is. Text that is no
      // number, or a number outside the 32-bit range, fails here and the write is not sent.
      if (FAILED(VariantChangeType(&i, &v, 0, VT_I4))) return false;
      *w = WORD(uint32_t(i.lVal) & 0xFFFFu);
      return true;
    }
  }
}

// Waits out the device's message delay, counted from the end of its last exchange. Called
// under the device's m_cacheLock.
void WaitMessageDelay(ODevice *dev) {
  const DWORD delay = dev->m_pParams->m_messageDelay;
  // An end of 0 means that no exchange has been made yet, so there is nothing to wait for.
  if (delay == 0 || dev->m_lastExchangeEndMs == 0) return;
  const ULONGLONG now = GetTickCount64(), end = dev->m_lastExchangeEndMs;
  // Exchange stores the end one millisecond ahead, so now can still be below it; the unsigned
  // difference would then wrap to a huge value and skip the wait. With a delay of 50, an end of
  // 1001 and a now of 1021, 20 ms have elapsed and the sleep is 30 ms.
  const ULONGLONG elapsed = now > end ? now - end : 0;
  if (elapsed < delay) Sleep(DWORD(delay - elapsed));
}

// One exchange of msg with the device, after its message delay. TCP connects when needed
// only when connect is true (reads); a write uses the connection that is up.
void Exchange(ODevice *dev, CModbusMessage *msg, bool connect, const FILETIME &requestTime) {
  ODeviceParams *p = dev->m_pParams;
  // The lock is held through the wait and the whole transaction, so two threads cannot interleave
  // exchanges with one device or both count the delay from the same old end. The outcome stays in
  // msg, where the caller reads it with CheckReply.
  CLockGuard guard(dev->m_cacheLock);
  WaitMessageDelay(dev);
  if (IsSerialModbus(p->m_protocol)) {
    if (p->m_pPort)
      p->m_pPort->SerialTransact(msg, p->m_modbusTimeout, p->GetBaudRate());
    else
      msg->SetState(kMsgTransportFailure);
  } else {
    OPort &port = p->m_ownPort;
    int s = 0;
    if (connect) {
      s = port.ConnectTcp(p->m_ipAddress.c_str(), int(p->m_tcpPort));
    } else {
      // The port's lock covers only the look at the connection state and is released before the
      // transaction starts. If no connection is up, s stays 0 and the message is marked as a
      // transport failure.
      CLockGuard portGuard(port.m_lock);
      if (port.m_connected) s = port.m_socket;
    }
    if (s != 0)
      port.TcpTransact(msg, p->m_modbusTimeout, s);
    else
      msg->SetState(kMsgTransportFailure);
  }
  // The end rounded up to the next whole millisecond: counted from it in whole ticks, the
  // delay is never short by the fraction of a millisecond the clock had already run.
  dev->m_lastExchangeEndMs = GetTickCount64() + 1;
  p->m_lastRequest = requestTime;
}

// Reads the Modbus tags in four steps: collect their keys, cut them into blocks, exchange one
// request per block, then decode and store. A failed block does not stop the pass; its tags are
// marked and the next block is tried.
void ReadModbusBlocks(ODevice *dev, OTagList &list, const std::vector<ModbusTagSnapshot> *given) {
  ODeviceParams *p = dev->m_pParams;
  const FILETIME T = NowFileTime();
  std::vector<ModbusTagSnapshot> copied;
  if (!given) {
    // Only the tag settings are copied under the lock; the cutting is done without it.
    CLockGuard lock(g_tagValueLock);
    // The order of the list is kept, and the cutting relies on it: tags not in area and address
    // order still get read, but in more and smaller requests.
    for (ORS485Tag *tag : list) {
      if (tag->m_kind != TagKindModbus) continue;
      copied.push_back({tag, {tag->m_area, tag->m_address, tag->m_requestedType}});
    }
  }
  // From here on, a block's first and end index this sequence, so keys must be built from it one
  // for one and in the same order.
  const std::vector<ModbusTagSnapshot> &snap = given ? *given : copied;
  std::vector<ModbusTagKey> keys;
  keys.reserve(snap.size());
  for (const ModbusTagSnapshot &s : snap) keys.push_back(s.key);
  if (snap.empty()) return;
  const std::vector<ModbusBlock> blocks =
      CutModbusBlocks(keys, p->m_coilBlockLimit, p->m_registerBlockLimit, p->m_softPlc != 0);

  const bool serial = IsSerialModbus(p->m_protocol);
  // An unusable port does not end the function. The loop below still runs over the blocks without
  // sending anything, so that their tags get the failure quality and a timestamp instead of
  // keeping a stale good one.
  bool portUsable = true;
  if (serial) {
    // The record arrays and the document's ports know COM1 to COM255 only.
    if (!ValidComNumber(p->m_comPort) || !p->m_pPort) portUsable = false;
    // A refused open (a baud-rate code outside the table, a line that cannot be set up) is
    // no exchange: the line may be open at another device's rate.
    else
      portUsable = p->m_pPort->OpenComPort(p->GetBaudRate(), int(p->m_comPort)) == 1;
    if (!portUsable)
      QTRACE(kTracePoll, "%s: COM%ld cannot be used (rate code %ld), %zu tags 0x18",
             TraceDeviceName(dev).c_str(), long(p->m_comPort), long(p->m_baudCode), snap.size());
  }
  const bool wordSwap = p->m_wordSwap != 0;
  std::vector<VARIANT> decodedValues;
  std::vector<char> decodedOk;

  for (const ModbusBlock &b : blocks) {
    std::unique_ptr<CModbusMessage> msg;
    bool ok = false;
    if (b.count > 0 && portUsable) {
      msg.reset(BuildModbusRequest(int(p->m_protocol), p->m_slaveId, b.area, b.address, b.count));
      Exchange(dev, msg.get(), true, T);
      const int state = msg->CheckReply();
      ok = state == kMsgComplete;
      if (!ok)
        QTRACE(kTracePoll, "%s: block area %d address %u count %u: %s, %zu tags 0x18",
               TraceDeviceName(dev).c_str(), b.area, unsigned(b.address), unsigned(b.count),
               FailureText(state), b.end - b.first);
    } else if (b.count == 0) {
      QTRACE(kTracePoll, "%s: tag in area %d has no read function, 0x18",
             TraceDeviceName(dev).c_str(), b.area);
    }
    // Decode the block first, then store it under one hold of the tag-value lock.
    decodedValues.assign(b.end - b.first, VARIANT{});
    decodedOk.assign(b.end - b.first, 0);
    for (size_t i = b.first; i < b.end; ++i) {
      const ModbusTagKey &bt = snap[i].key;
      // The tag's place in the reply, counted in bits or registers from the block's start: address
      // 110 in a block from 100 has offset 10.
      const int offset = int(bt.address) - int(b.address);
      VARIANT &v = decodedValues[i - b.first];
      VariantInit(&v);
      bool decoded = false;
      if (ok && offset >= 0 && offset < b.count) {
        if (b.area <= AreaCoilOutput) {
          v.vt = VT_BOOL;
          v.boolVal = msg->GetBit(offset) ? VARIANT_TRUE : VARIANT_FALSE;
          decoded = true;
        } else {
          // A wide value needs its second register inside the block too. For a wide tag at address
          // 65535 the count is clipped to 1, so it is not decoded and ends with the
          // communication-failure quality.
          const bool wide = bt.type == VT_I4 || bt.type == VT_UI4 || bt.type == VT_R4;
          if (!wide || offset + 1 < b.count)
            decoded =
                DecodeRegisterValue(msg->GetRegister(offset),
                                    wide ? msg->GetRegister(offset + 1) : 0, bt.type, wordSwap, &v);
        }
      }
      decodedOk[i - b.first] = decoded ? 1 : 0;
    }
    for (size_t i = b.first; i < b.end; ++i) PrefetchTag(snap[i].tag, true);
    CLockGuard lock(g_tagValueLock);
    for (size_t i = b.first; i < b.end; ++i) {
      ORS485Tag *tag = snap[i].tag;
      VARIANT &v = decodedValues[i - b.first];
      // SetValue is called only for a decoded value, so after a failed exchange the tag keeps its
      // last value and only its quality and timestamp change.
      if (decodedOk[i - b.first] && tag->SetValue(v)) {
        tag->m_quality = kTagQualityGood;
      } else if (ok && decodedOk[i - b.first]) {
        tag->m_quality = kTagQualityBad;  // the value has no number under the tag's scaling
        QTRACE(kTracePoll,
               "%s: address %u: the value read has no number under the tag's scaling, "
               "quality 0",
               TraceDeviceName(dev).c_str(), unsigned(snap[i].key.address));
      } else {
        // Reached when nothing was sent, when the reply was not complete and valid, or when the
        // requested type is one that DecodeRegisterValue does not handle.
        tag->m_quality = kTagQualityCommFailure;
      }
      // T was taken once at the start, so the tags of one pass carry the same timestamp, failed
      // ones included, however long the exchanges took.
      tag->m_timestamp = T;
      VariantClear(&v);
    }
  }
}

// Sends the value already stored in tag->m_value. The caller holds g_tagValueLock, which keeps
// that value unchanged while the request is built. The outcome is both returned and written to the
// tag's quality.
int WriteModbusTag(ODevice *dev, ORS485Tag *tag) {
  ODeviceParams *p = dev->m_pParams;
  VARIANT raw;
  std::vector<BYTE> body;
  bool ok = ModbusWriteValue(*tag, tag->m_value, &raw) &&
            BuildModbusWriteBody(tag->m_area, tag->m_address, raw, p->m_wordSwap != 0, &body);
  // ModbusWriteValue initialises raw before anything can fail, so clearing it is valid on both
  // outcomes.
  VariantClear(&raw);
  if (!ok)
    QTRACE(kTracePoll, "%s: write to area %d address %u: the value cannot be carried, quality 0",
           TraceDeviceName(dev).c_str(), int(tag->m_area), unsigned(tag->m_address));
  if (ok && IsSerialModbus(p->m_protocol) && !ValidComNumber(p->m_comPort)) {
    QTRACE(kTracePoll, "%s: COM%ld names no port, write to address %u not sent, quality 0",
           TraceDeviceName(dev).c_str(), long(p->m_comPort), unsigned(tag->m_address));
    ok = false;
  }
  if (ok) {
    std::unique_ptr<CModbusMessage> msg(
        BuildModbusWriteRequest(int(p->m_protocol), p->m_slaveId, body));
    Exchange(dev, msg.get(), false, NowFileTime());
    const int state = msg->CheckReply();
    // body[0] is the function code that was sent. A reply that is well formed but answers another
    // function does not confirm this write.
    ok = state == kMsgComplete && msg->GetFunctionCode() == body[0];
    if (!ok)
      QTRACE(kTracePoll, "%s: write to area %d address %u: %s, quality 0",
             TraceDeviceName(dev).c_str(), int(tag->m_area), unsigned(tag->m_address),
             state == kMsgComplete ? "reply to another function" : FailureText(state));
  }
  tag->m_quality = ok ? kTagQualityGood : kTagQualityBad;
  tag->m_timestamp = NowFileTime();
  return ok ? 1 : 0;
}

// The next simulated value of cur for signal at c (6-second units); false when the value
// stays as it is.
bool SimulatedValue(const VARIANT &cur, int signal, double c, VARIANT *out) {
  VariantInit(out);
  // A tag without a value starts as a double 0.0, whatever its signal. The next pass then finds
  // VT_R8 and takes the floating-point branch.
  if (cur.vt == VT_EMPTY || cur.vt == VT_NULL) {
    out->vt = VT_R8;
    out->dblVal = 0.0;
    return true;
  }
  if (signal < 0 || signal > 2) return false;
  // The sine runs on the clock, not on the number of calls: a full turn needs c to grow by 20,
  // which is 120 seconds.
  const double sine = std::sin(kPi * c * 0.1);
  const LONGLONG whole = LONGLONG(std::floor(c));
  switch (cur.vt) {
    case VT_I2:
    case VT_I4:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4: {
      // The current value is widened to 64 bits so that adding 1 for the ramp cannot overflow,
      // even at the top of VT_I4 or VT_UI4.
      LONGLONG value = 0;
      switch (cur.vt) {
        case VT_I2:
          value = cur.iVal;
          break;
        case VT_I4:
          value = cur.lVal;
          break;
        case VT_UI1:
          value = cur.bVal;
          break;
        case VT_UI2:
          value = cur.uiVal;
          break;
        default:
          value = cur.ulVal;
          break;
      }
      // The sine is shifted to 0 to 100, so a sine of 0 gives 50. The ramp steps once per call,
      // not by time, and stays in 0 to 99: 99 goes to 0, and -5 goes to 96 because the added 100
      // lifts a negative remainder. The results fit the smallest type, VT_UI1.
      LONGLONG next;
      if (signal == 0)
        next = LONGLONG((sine + 1) * 50);
      else if (signal == 1)
        next = ((value + 1) % 100 + 100) % 100;
      else
        next = std::rand() % 100;
      out->vt = cur.vt;
      switch (cur.vt) {
        case VT_I2:
          out->iVal = SHORT(next);
          break;
        case VT_I4:
          out->lVal = LONG(next);
          break;
        case VT_UI1:
          out->bVal = BYTE(next);
          break;
        case VT_UI2:
          out->uiVal = USHORT(next);
          break;
        default:
          out->ulVal = ULONG(next);
          break;
      }
      return true;
    }
    case VT_R4:
    case VT_R8: {
      // Unlike the integer types, the sine stays in -1 to 1 and the ramp follows the clock, one
      // step every 6 seconds from 0 to 99. The random signal gives thirds from 0 to about 99.67.
      double next;
      if (signal == 0)
        next = sine;
      else if (signal == 1)
        next = double(whole % 100);
      else
        next = (std::rand() % 300) * 0.3333333333333333;
      out->vt = cur.vt;
      if (cur.vt == VT_R4)
        out->fltVal = float(next);
      else
        out->dblVal = next;
      return true;
    }
    // Signals 0 and 1 both give a square wave that flips every 6 seconds: c of 7.4 has the odd
    // whole part 7 and gives true.
    case VT_BOOL:
      out->vt = VT_BOOL;
      if (signal == 2)
        out->boolVal = (std::rand() & 1) ? VARIANT_TRUE : VARIANT_FALSE;
      else
        out->boolVal = (whole & 1) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    default:
      return false;
  }
}

// The written value of an unscaled tag takes the tag's requested type (a scaled tag keeps
// its engineering value; what goes to the device is derived from it).
void ConvertToRequestedType(ORS485Tag *tag) {
  if (tag->m_scaling || tag->m_requestedType == VT_EMPTY || tag->m_value.vt == tag->m_requestedType)
    return;
  VARIANT v;
  VariantInit(&v);
  // Converting into a fresh variant leaves the stored value untouched if the conversion fails. On
  // success the old content is freed first, and the plain assignment then hands v's content to the
  // tag, so v must not be cleared afterwards.
  if (SUCCEEDED(VariantChangeType(&v, &tag->m_value, 0, tag->m_requestedType))) {
    VariantClear(&tag->m_value);
    tag->m_value = v;
  }
}

}  // namespace

// The area counts as well as the type: a 32-bit requested type on a coil or input bit still takes
// a single address.
bool IsWideRegisterTag(const ModbusTagKey &key) {
  return (key.area == AreaRegisterInput || key.area == AreaRegisterOutput) &&
         (key.type == VT_I4 || key.type == VT_UI4 || key.type == VT_R4);
}

bool IsWideRegisterTag(const ORS485Tag &tag) {
  return IsWideRegisterTag(ModbusTagKey{tag.m_area, tag.m_address, tag.m_requestedType});
}

std::vector<ModbusBlock> CutModbusBlocks(const std::vector<ORS485Tag *> &tags, LONG coilBlockLimit,
                                         LONG registerBlockLimit, bool extraRegister) {
  std::vector<ModbusTagKey> keys;
  keys.reserve(tags.size());
  for (const ORS485Tag *t : tags) keys.push_back({t->m_area, t->m_address, t->m_requestedType});
  return CutModbusBlocks(keys, coilBlockLimit, registerBlockLimit, extraRegister);
}

std::vector<ModbusBlock> CutModbusBlocks(const std::vector<ModbusTagKey> &tags, LONG coilBlockLimit,
                                         LONG registerBlockLimit, bool extraRegister) {
  std::vector<ModbusBlock> blocks;
  // Forces the configured limit into the range from 1 to what one request may carry: 0 becomes 1,
  // and 5000 becomes 2000 for bits or 125 for registers.
  auto limitOf = [&](int area) -> int {
    const bool bits = area <= AreaCoilOutput;
    const LONG want = bits ? coilBlockLimit : registerBlockLimit;
    const int max = bits ? kModbusMaxReadBits : kModbusMaxReadRegisters;
    if (want < 1) return 1;
    return want > max ? max : int(want);
  };
  size_t i = 0;
  while (i < tags.size()) {
    ModbusBlock b;
    b.first = i;
    b.area = tags[i].area;
    b.address = tags[i].address;
    if (b.area < AreaCoilInput || b.area > AreaRegisterOutput) {
      b.end = i + 1;
      b.count = 0;  // no function for this area: nothing is sent
      blocks.push_back(b);
      ++i;
      continue;
    }
    const bool bits = b.area <= AreaCoilOutput;
    const int limit = limitOf(b.area);
    // limit and max bound different things. limit bounds how far a tag may start from the block's
    // first tag, while max bounds the final count with the extra register. With a limit of 10, a
    // wide tag at offset 9 gives a count of 11, which is allowed.
    const int max = bits ? kModbusMaxReadBits : kModbusMaxReadRegisters;
    size_t j = i + 1;
    // The gap is measured from the previous tag, not from the block's start. Addresses 100, 120
    // and 140 share a block if the limit allows, while 165 after 140 is 25 away and starts a new
    // one. Duplicate addresses stay together.
    WORD prev = b.address;
    while (j < tags.size()) {
      const ModbusTagKey &t = tags[j];
      if (t.area != b.area) break;
      if (t.address < prev || t.address - prev > kModbusBlockGap) break;
      if (t.address - b.address >= limit) break;
      prev = t.address;
      ++j;
    }
    // The count, with the extra register of a wide last tag (or of the device's flag).
    for (;;) {
      const ModbusTagKey &last = tags[j - 1];
      int count = last.address - b.address + 1;
      if (extraRegister || IsWideRegisterTag(last)) ++count;
      // With registers from offset 0 to a wide tag at offset 124 the count would be 126, so that
      // tag is left for the next block. The first tag is never dropped, so the loop ends and the
      // block is not empty.
      if (count > max && j - 1 > i) {
        --j;  // the wide last tag starts the next block
        continue;
      }
      if (count > max) count = max;
      // A wide tag at address 65535 would ask for register 65536, which does not exist, so its
      // count of 2 is cut to 1.
      if (int(b.address) + count > 65536) count = 65536 - int(b.address);
      b.count = WORD(count);
      break;
    }
    // The next block starts exactly where this one ends, so each tag falls in one block and
    // ReadModbusBlocks sets its quality once per pass.
    b.end = j;
    blocks.push_back(b);
    i = j;
  }
  return blocks;
}

bool DecodeRegisterValue(WORD first, WORD second, VARTYPE type, bool wordSwap, VARIANT *out) {
  VariantInit(out);
  // Registers 0x5678 and 0x1234, in that order, give 0x12345678, or 0x56781234 with wordSwap.
  // BuildModbusWriteBody splits values by the same rule, so a change here must be made there too.
  const WORD low = wordSwap ? second : first;
  const WORD high = wordSwap ? first : second;
  const uint32_t both = (uint32_t(high) << 16) | low;
  switch (type) {
    case VT_I4:
      out->vt = VT_I4;
      out->lVal = LONG(both);
      return true;
    case VT_UI4:
      out->vt = VT_UI4;
      out->ulVal = both;
      return true;
    case VT_R4: {
      float f;
      // The bits are copied, not converted: registers 0x0000 and 0x3F80 form 0x3F800000, which is
      // 1.0.
      std::memcpy(&f, &both, sizeof f);
      out->vt = VT_R4;
      out->fltVal = f;
      return true;
    }
    // The 16-bit types ignore wordSwap and second. The register 0xFFFF reads as -1 here and as
    // 65535 under VT_UI2.
    case VT_I2:
      out->vt = VT_I2;
      out->iVal = SHORT(first);
      return true;
    case VT_UI2:
      out->vt = VT_UI2;
      out->uiVal = first;
      return true;
    default:
      return false;
  }
}

bool ModbusWriteValue(const ORS485Tag &tag, const VARIANT &value, VARIANT *out) {
  VariantInit(out);
  VARTYPE want = tag.m_requestedType;
  VARIANT src;
  VariantInit(&src);
  if (tag.m_scaling && tag.m_requestedType != VT_BOOL && tag.m_pAnalog) {
    VARIANT eng;
    VariantInit(&eng);
    if (FAILED(VariantChangeType(&eng, &value, 0, VT_R8))) return false;
    const OAnalogData &a = *tag.m_pAnalog;
    // The value's fraction of the engineering range. With engineering limits 0 to 100 and raw
    // limits 0 to 4000, 25 gives f = 0.25 and raw 1000; with the square root on, f is squared and
    // raw is 250.
    const double f = (eng.dblVal - a.m_engLow) / (a.m_engHigh - a.m_engLow);
    double raw;
    if (a.m_squareRoot == 0) {
      raw = a.m_rawLow + f * (a.m_rawHigh - a.m_rawLow);
    } else {
      // Written as a negated comparison so that NaN is refused along with negative fractions,
      // whose square would otherwise look like a valid raw value.
      if (!(f >= 0)) return false;
      raw = a.m_rawLow + f * f * (a.m_rawHigh - a.m_rawLow);
    }
    // Equal engineering limits divide by zero and give an infinity or NaN, which stops here.
    if (!std::isfinite(raw)) return false;
    src.vt = VT_R8;
    src.dblVal = raw;
  } else if (FAILED(VariantCopy(&src, &value))) {
    return false;
  }
  if (want == VT_EMPTY) want = src.vt;
  // The request body carries at most 32 bits, so a double is sent as a single-precision value.
  // This also covers a scaled tag without a requested type, whose raw value is a double.
  if (want == VT_R8) want = VT_R4;
  // The conversion is also the range check: 70000 for a VT_I2 tag overflows, fails and is not
  // sent.
  HRESULT hr = VariantChangeType(out, &src, 0, want);
  VariantClear(&src);
  if (FAILED(hr)) {
    VariantClear(out);
    return false;
  }
  return true;
}

bool BuildModbusWriteBody(int area, WORD address, const VARIANT &value, bool wordSwap,
                          std::vector<BYTE> *body) {
  // Cleared first, so a refused value leaves an empty body and not an earlier request's bytes.
  body->clear();
  // Modbus sends the high byte first: address 300 is 0x012C and goes out as 01 2C.
  const BYTE ah = BYTE(address >> 8), al = BYTE(address & 0xFF);
  if (area == AreaCoilOutput) {
    WORD w;
    if (!LowWord(value, &w)) return false;
    *body = {5, ah, al, BYTE(w ? 0xFF : 0x00), 0x00};
    return true;
  }
  if (area != AreaRegisterOutput) return false;
  if (value.vt == VT_I4 || value.vt == VT_UI4 || value.vt == VT_R4) {
    uint32_t bits;
    if (value.vt == VT_R4)
      std::memcpy(&bits, &value.fltVal, sizeof bits);
    else
      bits = value.ulVal;
    // The low word goes first: 0x12345678 is sent as 56 78 12 34, and as 12 34 56 78 with
    // wordSwap.
    WORD lo = WORD(bits & 0xFFFF), hi = WORD(bits >> 16);
    if (wordSwap) std::swap(lo, hi);
    *body = {
        16, ah, al, 0x00, 0x02, 4, BYTE(lo >> 8), BYTE(lo & 0xFF), BYTE(hi >> 8), BYTE(hi & 0xFF)};
    return true;
  }
  WORD w;
  if (!LowWord(value, &w)) return false;
  *body = {6, ah, al, BYTE(w >> 8), BYTE(w & 0xFF)};
  return true;
}

CModbusMessage *BuildModbusWriteRequest(int protocolVariant, BYTE slaveId,
                                        const std::vector<BYTE> &body) {
  CModbusMessage *msg = NewModbusMessage(protocolVariant);
  const bool tcp = msg->Framing() == kFramingTcp;
  if (tcp)
    for (int k = 0; k < 6; ++k) msg->AppendByte(0);  // the transaction fills in id and length
  msg->AppendByte(slaveId);
  for (BYTE b : body) msg->AppendByte(b);
  if (!tcp) msg->Finish();
  return msg;
}

void SimulateTags(OTagList &list, DWORD tick) {
  const double c = double(tick) / 6000.0;
  CLockGuard lock(g_tagValueLock);
  const FILETIME now = NowFileTime();
  for (ORS485Tag *tag : list) {
    tag->m_quality = kTagQualityGood;
    // Outputs keep the value last written to them. They and disabled tags are marked good but keep
    // their old timestamp.
    if (!tag->m_enabled || tag->m_commandIndex == 1 || tag->m_commandIndex == 3) continue;
    VARIANT v;
    if (SimulatedValue(tag->m_value, tag->m_simSignal, c, &v)) tag->SetValue(v);
    VariantClear(&v);
    tag->m_timestamp = now;
  }
}

// GetTickCount wraps to 0 after about 49.7 days, and the signals that follow the clock then jump
// back to their start.
void SimulateTags(OTagList &list) { SimulateTags(list, GetTickCount()); }

int ODevice::ReadTags(OTagList &list, DWORD /*timeoutMs*/) {
  return ReadDeviceTags(this, list, nullptr);
}

// The return value does not tell whether values were read: a real I/O module read returns 0 and
// the other paths return 1, even after failures. The result of a read is in each tag's quality.
int ReadDeviceTags(ODevice *dev, OTagList &list, const std::vector<ModbusTagSnapshot> *snapshot) {
  ODeviceParams *p = dev->m_pParams;
  // Checked before the device kind, because a device served by the link is not polled here,
  // whatever its kind.
  if (p->m_servedByLink) {
    if (dev->m_simulate) SimulateTags(list);
    return 1;
  }
  switch (p->m_kind) {
    case DeviceKindFieldbus:
      if (dev->m_simulate)
        SimulateTags(list);
      else
        ReadFieldbusTags(dev, list);
      return 1;
    case DeviceKindIoModule:
      if (dev->m_simulate) {
        SimulateTags(list);
        return 1;
      }
      ReadModuleTags(dev, list);
      return 0;
    case DeviceKindModbus:
      if (dev->m_simulate)
        SimulateTags(list);
      else if (IsSerialModbus(p->m_protocol) || p->m_protocol == ProtocolModbusTcp)
        ReadModbusBlocks(dev, list, snapshot);
      return 1;
    default:
      return 1;
  }
}

// The caller stores the new value in tag->m_value first; this sends it. g_tagValueLock is held for
// the whole write and is taken before the device's m_cacheLock. Code holding m_cacheLock must
// therefore not ask for g_tagValueLock, or two threads could wait for each other.
int ODevice::WriteTag(ORS485Tag *tag) {
  ODeviceParams *p = m_pParams;
  CLockGuard lock(g_tagValueLock);  // the OPC caller holds it already; the lock is re-entrant
  if (p->m_servedByLink) {
    if (m_simulate) {
      tag->m_quality = kTagQualityGood;
      return 1;
    }
    return WriteLinkedTag(this, tag);
  }
  switch (tag->m_kind) {
    case TagKindIoModule:
    case TagKindFieldbus: {
      // Done before the simulation check, so a simulated write leaves the same value type in the
      // tag as a real one.
      ConvertToRequestedType(tag);
      if (m_simulate) {
        tag->m_quality = kTagQualityGood;
        return 1;
      }
      return tag->m_kind == TagKindIoModule ? WriteModuleTag(this, tag)
                                            : WriteFieldbusTag(this, tag);
    }
    case TagKindModbus:
      ConvertToRequestedType(tag);
      if (m_simulate) {
        tag->m_quality = kTagQualityGood;
        return 1;
      }
      // The dispatch goes by the tag's kind, so a Modbus tag can sit under another kind of device;
      // its write is refused before anything is sent.
      if (p->m_kind != DeviceKindModbus) {
        tag->m_quality = kTagQualityBad;
        return 0;
      }
      return WriteModbusTag(this, tag);
    default:
      return 1;
  }
}
