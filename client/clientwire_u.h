// The client's own reading of the wire: datagram kinds, header offsets, codes and sizes, and the
// CRC rule, written down here from the protocol's tables and kept apart from the server's code, so
// that a wrong offset or constant on either side shows as a disagreement instead of passing on
// both ends. Datagrams are plain bytes; every integer is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

namespace Wire {

// First word of each of the five kinds, and the shortest datagram of each.
constexpr uint16_t KindCommand = 0xBEF0, KindAck = 0xBEF1, KindVoiceC2S = 0xBEF2, KindVoiceS2C = 0xBEF3,
                   KindControl = 0xBEF4;
constexpr size_t CommandHeaderSize = 24, AckSize = 16, VoiceC2SHeaderSize = 16, VoiceS2CHeaderSize = 22,
                 ControlHeaderSize = 20;

// Every kind carries the session key at 4 and the player id at 8.
constexpr size_t KeyAt = 4, PlayerAt = 8;
// Command header: kind 0, code 2, session key 4, player id 8, sequence 12, resend count 16,
// fragments to follow 18, reserved 19, CRC 20.
constexpr size_t CmdCode = 2, CmdKey = 4, CmdPlayer = 8, CmdSequence = 12, CmdResends = 16, CmdFragments = 18,
                 CmdCrc = 20;
// Acknowledgement: kind 0, resend count 2, session key 4, player id 8, sequence 12.
constexpr size_t AckResends = 2, AckKey = 4, AckPlayer = 8, AckSequence = 12;
// Client voice: kind 0, target kind 2, codec 3, session key 4, player id 8, counter 12, info 14.
// Server voice adds the speaker's id at 16 and its counter at 20.
constexpr size_t VoiceTarget = 2, VoiceCodec = 3, VoiceKey = 4, VoicePlayer = 8, VoiceCounter = 12, VoiceInfo = 14,
                 VoiceSpeaker = 16, VoiceSpeakerCounter = 20;
// Control header: kind 0, code 2, session key 4, player id 8, counter 12, CRC 16.
constexpr size_t CtlCode = 2, CtlKey = 4, CtlPlayer = 8, CtlCounter = 12, CtlCrc = 16;

// Control codes.
constexpr uint16_t CodePing = 1, CodePingReply = 2, CodeLoginRequest = 3, CodeLoginReply = 4;
// Command codes of the login.
constexpr int16_t CodeEnterServer = 5, CodeChannelList = 6, CodePlayerList = 7, CodeEndOfLogin = 8;

// The reliable layer: commands longer than this travel in fragments of FragmentPayload bytes
// after their header; a command this many or more ahead of the next expected one is dropped.
constexpr size_t MaxUnsplitCommand = 560, FragmentPayload = 536;
constexpr uint32_t ReorderSpan = 16;

// Login request and reply.
constexpr size_t LoginRequestSize = 180, LoginReplySize = 436, EnterServerSize = 120;
constexpr size_t ReqPlatform = 20, ReqOS = 50, ReqVersion = 80, ReqAutoNick = 88, ReqLoginKind = 89,
                 ReqLoginName = 90, ReqPassword = 120, ReqNickname = 150;
constexpr size_t RepServerName = 20, RepResult = 88, RepSessionKey = 172, RepPlayerId = 176, RepMessage = 180;
constexpr size_t EnterChannel = 26, EnterSubChannel = 56, EnterPassword = 86, EnterBandwidth = 116;
constexpr size_t ShortTextSize = 30;  // length byte and 29 characters

// Fields of a datagram or of a received payload. A field that does not lie wholly inside the
// bytes reads as 0, a short text as empty.
uint16_t U16(const TBytes& B, size_t At);
uint32_t U32(const TBytes& B, size_t At);
uint64_t U64(const TBytes& B, size_t At);
std::string ShortText(const TBytes& B, size_t At);
// A NUL text from At; At moves past its 0 byte. False when no 0 byte follows.
bool NullText(const TBytes& B, size_t& At, std::string& Text);
void SetU16(TBytes& B, size_t At, uint16_t V);
void SetU32(TBytes& B, size_t At, uint32_t V);
// One length byte (the real length, up to 255, so that a test can send an over-long text) and
// at most 29 characters.
void SetShortText(TBytes& B, size_t At, const std::string& Text);

// Zlib's CRC-32.
uint32_t Crc32(const uint8_t* Data, size_t Size);
// The CRC of a command or control datagram over all its bytes with the CRC field zero, stored at
// its place; other datagrams are left as they are.
void StampCrc(TBytes& B);
// True for command and control datagrams whose CRC checks, and for every other kind.
bool CrcChecks(const TBytes& B);

// The kind of a datagram that is at least the minimum length of its kind; 0 for no kind.
uint16_t KindOf(const TBytes& B);

// Datagrams with their header fields set; the payload follows the header. Commands and control
// datagrams leave the CRC to StampCrc.
TBytes Command(int16_t Code, uint32_t Key, uint32_t Player, uint32_t Sequence, uint16_t Resends, uint8_t Fragments,
               const TBytes& Payload);
TBytes Control(uint16_t Code, uint32_t Key, uint32_t Player, uint32_t Counter, const TBytes& Payload);
TBytes Ack(uint16_t Resends, uint32_t Key, uint32_t Player, uint32_t Sequence);
TBytes VoiceC2S(uint8_t Target, uint8_t Codec, uint32_t Key, uint32_t Player, uint16_t Counter, uint16_t Info,
                const TBytes& Data);

}  // namespace Wire
