// Tree building: the document places a found module, names it, and fills a device with the
// groups and tags that match its I/O counts. Everything is added under the document's
// selection, which these operations move.
#pragma once
#include <string>
#include <string_view>

#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

// Places device d (kind, module name, I/O counts, COM port, slot and flags already set) below
// the controller above the selection when d is a slot module reached through a COM port other
// than 1, else at the top level; names it, appends it, and generates its tags. The document
// takes d. Holds g_configTreeLock throughout. The selection ends on d, or on its
// "Unsupported_Device" group.
void AddSearchedDevice(CDoc &doc, ODevice *d);

// A new group under the selection, which becomes the selection. Returns the group, or null
// when there is no selection.
OTagGroup *AddNamedGroup(CDoc &doc, std::string_view name);

// A new tag of command `command` for channel or index b, of tag kind `kind`, sorted into the
// selection's tag list. Returns the tag, or null when the selection is no node of a device or
// the command has no generated tag (28, 29, outside 0 to 36).
ORS485Tag *AddGeneratedTag(CDoc &doc, int command, int b, TagKind kind);

// A new Modbus tag (kind 0) of command 24 to 27 named prefix + "%02d" of index, at address
// index + offset of the command's area, of type vt. Returns it, or null (no device selected,
// or another command).
ORS485Tag *GenerateTcpModuleTags(CDoc &doc, int command, int index, std::string_view prefix,
                                 int offset, VARTYPE vt);

// Fills device d (which becomes the selection) with groups and tags by its kind, protocol and
// I/O counts. 0 (nothing added) for a controller, else 1.
int GenerateTags(CDoc &doc, ODevice *d);
