// Texts inside fixed-layout datagram fields, read and written by the listener. Every read is
// checked against the datagram's length before it is made, and never looks past its own field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Packets.h"

// One length byte and 29 character bytes.
inline constexpr size_t ShortTextFieldSize = 30;
inline constexpr size_t ShortTextMaxLength = 29;
// One length byte and 255 character bytes.
inline constexpr size_t LongTextFieldSize = 256;

// The short text at Offset. False when the field lies beyond the datagram's end or its length
// byte claims more than 29 characters; Text then holds the characters the field does carry (at
// most 29), so a caller that refuses the request can still name what was sent.
bool ReadShortTextField(const TPacket& Packet, size_t Offset, std::string& Text);
// The first 29 characters of Text with their length byte; the rest of the field is zero.
void WriteShortTextField(TPacket& Packet, size_t Offset, const std::string& Text);
// The first 255 characters of Text with their length byte; the rest of the field is zero.
void WriteLongTextField(TPacket& Packet, size_t Offset, const std::string& Text);
// Appends Text and one 0 byte at the end of Packet.
void AppendNullText(TPacket& Packet, const std::string& Text);
