// What the tests need around the server's Packets.h: its datagrams as plain bytes, short texts,
// fully stamped commands as a peer sends them, and malformed variants for the junk tests. The
// protocol client keeps apart from all of this (clientwire_u.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Packets.h"
#include "clientwire_u.h"

TBytes PacketBytes(const TPacket& Packet);
std::unique_ptr<TPacket> PacketFromBytes(const TBytes& Bytes);

// Short text: one length byte and 29 character bytes. The length byte carries the real length, up
// to 255, so that a test can send an over-long text; at most 29 characters are written.
void WriteShortText(TPacket& Packet, size_t Offset, const std::string& Text);
std::string ReadShortText(const TPacket& Packet, size_t Offset);

// A command with every header field filled and its CRC stamped, as a peer puts it on the wire.
std::unique_ptr<TPacket> StampedCommand(int16_t Code, uint32_t SessionKey, uint32_t PlayerId, uint32_t Sequence,
                                        uint16_t ResendCount, uint8_t FragmentsToFollow, const TBytes& Payload);
// A control datagram with its counter and CRC.
std::unique_ptr<TPacket> StampedControl(uint16_t Code, uint32_t SessionKey, uint32_t PlayerId, uint32_t Counter,
                                        const TBytes& Payload);

// Malformed variants for the junk tests, as bytes.
TBytes WithBadCrc(const TPacket& Packet);                    // a CRC byte flipped
TBytes WithSessionKey(const TPacket& Packet, uint32_t Key);  // key replaced, CRC right again
TBytes Truncated(const TPacket& Packet, size_t Size);
TBytes Padded(const TPacket& Packet, size_t Size);           // zero bytes appended after the CRC was taken
