// Parsing of the module replies the I/O-control library reads (no I/O here, for tests and
// the fuzz target).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace halio {

// A serial-module reply "!AA<body>" (CR already removed; in checksum mode its last two
// characters are the checksum, cut here). True with body set when it is the module's answer.
bool ParseVelkReply(const char *reply, size_t length, bool checksum, unsigned address,
                    std::string *body);
// A module name: 1 to maxChars printable characters.
bool ValidName(const std::string &text, size_t maxChars);
// Expansion codes: one hexadecimal digit per slot, 1 to maxSlots of them.
bool ParseSlotCodes(const std::string &text, size_t maxSlots, uint32_t *codes);
// How many bytes a Modbus RTU answer to "report server ID" has in all, once its first three
// bytes are known; 0 when the frame is not such an answer from unit.
size_t ReportIdFrameLength(const uint8_t *head, uint8_t unit);
// A complete answer (length from ReportIdFrameLength): CRC, then the text after the server ID
// and the run indicator.
bool ParseReportId(const uint8_t *frame, size_t length, std::string *text);
uint16_t Crc16(const uint8_t *p, size_t n);

}  // namespace halio
