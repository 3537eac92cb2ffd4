// Configuration files built by hand, record by record, for the document tests.
#pragma once
#include <string>

#include "support/bytes.h"

namespace tdbgold {

using testbytes::Bytes;

inline Bytes NewClass(unsigned schema, const std::string &name) {
  return Bytes().w(0xFFFF).w(uint16_t(schema)).w(uint16_t(name.size())).raw(name);
}

// A port record with the defaults of a new port.
inline Bytes PortRecord(const std::string &name) {
  return Bytes().text(name).d(1).d(19200).w(8).w(0).w(2).w(0).d(0);
}

// CLASS "CDoc", the counter and the 255 default ports: indexes 1 (CDoc), 2 (OPort), 3 .. 257.
inline Bytes DocumentHead(uint16_t deviceCounter = 1) {
  Bytes b = NewClass(1, "CDoc");
  b.w(deviceCounter).w(255);
  b.add(NewClass(1, "OPort")).add(PortRecord("COM1"));
  for (int i = 2; i <= 255; ++i) b.w(0x8002).add(PortRecord("COM" + std::to_string(i)));
  return b;
}

// The stand-alone CLASS "OTagGroup" of the root: index 258.
inline Bytes RootClass() { return NewClass(1, "OTagGroup"); }

inline Bytes GroupHead(const std::string &name, const std::string &description, uint16_t nextTag) {
  return Bytes().text(name).text(description).w(nextTag);
}

// The parameters record of a new device (format version 2), without its mirrored-tag list.
inline Bytes DefaultParams(uint32_t version = 2) {
  Bytes b;
  b.text("          ").b(1).d(500).d(1).d(7).d(0).d(3).d(0).d(0).d(version).d(0);
  b.text("192.168.255.1")
      .d(502)
      .w(1)
      .w(6)
      .b(1)
      .d(500)
      .w(0)
      .w(0)
      .d(122)
      .d(122)
      .d(0)
      .d(0)
      .d(0)
      .d(1000);
  b.w(0xFFFF).w(0xFFFF).w(0xFFFF).w(0xFFFF).w(0xFFFF);
  b.d(0).d(0).d(0).d(0);
  if (version >= 2) b.d(0).d(0).d(8).d(505);
  return b;
}

// A scaling record with the defaults of a new tag.
inline Bytes DefaultScaling() {
  return Bytes().f64(0).f64(0).f64(10.0).f64(0).f64(1000.0).text("").f64(0).f64(0).w(0);
}

// A whole file: New, then one default device "Module" at the top level.
// Indexes: 258 OTagGroup, 259 ODevice, 260 the device, 261 ODeviceParams.
inline Bytes OneDeviceFile() {
  Bytes b = DocumentHead();
  b.add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(1);
  b.add(NewClass(1, "ODevice"));
  b.d(0).d(0);
  b.add(NewClass(1, "ODeviceParams")).add(DefaultParams()).w(0);
  b.w(0x8000 | 258).add(GroupHead("Module", "", 1)).w(0).w(0);
  return b;
}

}  // namespace tdbgold
