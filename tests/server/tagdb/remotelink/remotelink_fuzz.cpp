// Fuzz entry point: a byte stream from a station, fed to the link's stream parser in pieces
// whose sizes the first byte chooses, so packets and messages cross every split.
#include <cstdint>
#include <cstdlib>

#include "tagdb/model/group.h"
#include "tagdb/remotelink/remote_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t step = size_t(data[0]) * 16 + 1;
  ++data;
  --size;
  ODevice owner;
  owner.m_pParams->m_kind = DeviceKindRemoteStation;
  owner.m_pParams->m_protocol = ProtocolRemoteLink;
  for (size_t pos = 0; pos < size; pos += step) {
    size_t n = size - pos < step ? size - pos : step;
    owner.m_link.ParseStream(data + pos, n);
  }
  // Every mirrored tag stands in exactly one list of the mirror.
  size_t inTree = 0;
  for (OTagGroup *g : owner.m_groups) {
    inTree += g->m_tags.size();
    for (OTagGroup *s : g->m_groups) inTree += s->m_tags.size();
  }
  if (inTree != owner.m_pParams->m_mirroredTags.size()) std::abort();
  return 0;
}
