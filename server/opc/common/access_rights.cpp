/*
 * Decides write access by command index first; the area counts only for an unlisted index, so
 * index 3 yields 3 whatever the area.
 */
#include "opc/common/access_rights.h"

#include "tagdb/model/tag.h"

DWORD AccessRightsOf(const ORS485Tag &tag) {
  switch (tag.m_commandIndex) {
    case 1:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 14:
    case 15:
    case 16:
    case 19:
    case 20:
    case 22:
      return 3;
    default:
      break;
  }
  return tag.m_area == AreaCoilOutput || tag.m_area == AreaRegisterOutput ? 3 : 1;
}
