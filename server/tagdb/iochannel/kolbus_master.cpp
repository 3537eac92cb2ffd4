// The fieldbus master object: Q-5936W cards initialised on first use, one remote group per call.
#include "tagdb/iochannel/iochannel.h"
#include "vex_q5936W.h"

namespace {
// One lock serves all slots, so first uses of different cards also wait for each other.
RankedMutex g_initLock(LockRank::kFieldbusOutput, "fieldbus card initialisation");  // one at a time
}

// These limits guard the indexes into m_initialised and m_outputs, so the group calls below run
// this test before they touch either array.
bool CKolbusMaster::ValidOutput(int slot, int port, int group) {
  return slot >= 0 && slot < kAnalogCardSlots && port >= 0 && port <= 1 && group >= 0 && group <= 7;
}

bool CKolbusMaster::InitSlot(int slot) {
  if (slot < 0 || slot >= kAnalogCardSlots) return false;
  if (vex_q5936W_Init(slot) != 0) return false;
  // Set only after the driver has returned 0, so a card whose initialisation failed is tried again
  // at its next use.
  m_initialised[slot].store(1);
  return true;
}

bool CKolbusMaster::IsInitialised(int slot) const {
  return slot >= 0 && slot < kAnalogCardSlots && m_initialised[slot].load() != 0;
}

// The slot must already be checked, because it indexes m_initialised directly. Once the flag is
// set, no lock is taken.
bool CKolbusMaster::EnsureInit(int slot) {
  if (m_initialised[slot].load()) return true;
  std::lock_guard<RankedMutex> l(g_initLock);
  if (m_initialised[slot].load()) return true;  // another thread has just done it
  return InitSlot(slot);
}

int CKolbusMaster::WriteOutputGroup(int slot, int port, int group, int inDio, int, WORD value) {
  if (!ValidOutput(slot, port, group)) return 1;
  const bool ready = EnsureInit(slot);
  // One lock covers the card write and the shadow update, so two threads writing the same group
  // leave the shadow equal to the last value sent.
  std::lock_guard<RankedMutex> l(m_outputLock);
  if (inDio == 0)
    vex_q5936W_WriteDOGroup(slot, port, group, value);
  else
    vex_q5936W_WriteDOGroupInDIO(slot, port, group, value);
  m_outputs[slot][port][group] = value;
  return ready ? 0 : 1;
}

int CKolbusMaster::WriteOutputBit(int slot, int port, int group, int inDio, int bit, bool on) {
  if (!ValidOutput(slot, port, group) || bit < 0 || bit > 15) return 1;
  const bool ready = EnsureInit(slot);
  std::lock_guard<RankedMutex> l(m_outputLock);
  // The other 15 bits come from the shadow, not from the card. With a shadow of 0x0005, bit 1 on
  // sends 0x0007; bit 0 off then sends 0x0006.
  WORD v = m_outputs[slot][port][group];
  v = on ? WORD(v | (1u << bit)) : WORD(v & ~(1u << bit));
  if (inDio == 0)
    vex_q5936W_WriteDOGroup(slot, port, group, v);
  else
    vex_q5936W_WriteDOGroupInDIO(slot, port, group, v);
  m_outputs[slot][port][group] = v;
  return ready ? 0 : 1;
}

WORD CKolbusMaster::OutputShadow(int slot, int port, int group) const {
  if (!ValidOutput(slot, port, group)) return 0;
  std::lock_guard<RankedMutex> l(m_outputLock);
  return m_outputs[slot][port][group];
}

int CKolbusMaster::ReadInputGroup(int slot, int port, int receiverAddress, int, int inDio,
                                  WORD *value) {
  if (!value) return 1;
  *value = 0;
  if (receiverAddress < 8 || receiverAddress > 15) return 1;
  const int group = receiverAddress - 8;  // receivers 8-15 are input groups 0-7
  if (!ValidOutput(slot, port, group)) return 1;
  EnsureInit(slot);
  // The value is filled in whatever the status is, so a caller must look at the return value
  // before using it.
  const int status = vex_q5936W_ReadInputGroupStatus(slot, port, group);
  *value = inDio == 0 ? vex_q5936W_ReadDIGroup(slot, port, group)
                      : vex_q5936W_ReadDIGroupInDIO(slot, port, group);
  return status == 1 ? 0 : 1;
}
