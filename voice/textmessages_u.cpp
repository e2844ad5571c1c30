// Text chat between players and the two information requests a client can make: about one
// player's connection and about the virtual server.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "Language.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "serverfunctions_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"
#include "serversettings_u.h"
#include "udplistener_u.h"
#include "wiretext_u.h"

namespace {

constexpr int16_t CodeTextMessage = 130;
constexpr int16_t CodeSendText = 430;
constexpr int16_t CodeConnectionInfoRequest = 400;
constexpr int16_t CodeConnectionInfoReply = 404;
constexpr int16_t CodeServerInfoReply = 406;

constexpr uint8_t MessageToAll = 0;
constexpr uint8_t MessageToChannel = 1;
constexpr uint8_t MessageToPlayer = 2;

// A field of 4 bytes at 24, the kind at 28 and the target at 29 come before the text: 24 + 4 + 1 +
// 4 = 33. The outgoing message has a 30-byte nickname in place of the target: 4 + 1 + 30 = 35.
constexpr size_t SendTextFixedSize = 33;       // up to the text
constexpr size_t SendTextTextOffset = 33;
constexpr size_t TextMessagePayload = 35;      // up to the text: 59 bytes
constexpr size_t ConnectionInfoRequestSize = 28;
constexpr size_t ConnectionInfoPayload = 140;  // 164 bytes in all
constexpr size_t ServerInfoPayload = 76;       // 100 bytes in all

uint32_t SecondsSince(TDateTime Then, TDateTime NowTime) {
  return static_cast<uint32_t>(DateTimeDiffSeconds(Then, NowTime));
}

// A negative rate and a NaN both fail the comparison and give 0, so neither reaches the conversion
// to unsigned. Halves round up: 2.5 gives 3.
uint32_t RoundedRate(float BytesPerSecond) {
  return BytesPerSecond > 0 ? static_cast<uint32_t>(std::lround(BytesPerSecond)) : 0;
}

// The lines of a text as a list of lines splits it: at CR, LF or CR LF; a line break at the end
// opens no further line.
std::vector<std::string> TextLines(const std::string& Text) {
  // The text a, CR LF, b, LF gives the lines a and b; a, LF, LF, b gives a, an empty line and b.
  // An empty text gives no line at all.
  std::vector<std::string> Lines;
  std::string Line;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C != '\r' && C != '\n') {
      Line += C;
      continue;
    }
    // Skips the LF of a CR LF pair, which would otherwise add an empty line.
    if (C == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
    Lines.push_back(std::move(Line));
    // A string that was moved from has no specified content, so it is cleared before the next line
    // is gathered.
    Line.clear();
  }
  if (!Line.empty()) Lines.push_back(std::move(Line));
  return Lines;
}

}  // namespace

// The fixed fields are written first and the text is appended behind them, so each packet is as
// long as its text needs. Admit picks the receivers.
void TVXUDPListener::SendTextMessages(const std::function<bool(const TClientRecord&)>& Admit, int32_t SenderField,
                                      uint8_t Kind, const std::string& SenderNickname, const std::string& Text) {
  NotifyEach(CodeTextMessage, TextMessagePayload, Admit, [&](TPacket& Message) {
    Message.SetI32(24, SenderField);
    Message.SetU8(28, Kind);
    WriteShortTextField(Message, 29, SenderNickname);
    AppendNullText(Message, Text);
  });
}

void TVXUDPListener::CMD_cs_InfoSendText() {
  try {
    RequireRequestSize(SendTextFixedSize);
    TPacket& Request = *CurrentPacket;
    const TClientRecord& Sender = *CurrentClient;
    const uint8_t Kind = Request.U8(28);
    const int32_t Target = Request.I32(29);
    bool Allowed = true;
    switch (Kind) {
      case MessageToPlayer: Allowed = HasPrivilege(&Sender, upSendTextToPlayer, Server->Privileges); break;
      case MessageToChannel:
        // Writing to the sender's own channel can be covered by either right, to another channel
        // just by the wider one. A sender in channel 7 with upSendTextToOwnChannel alone reaches
        // target 7 but not 8.
        Allowed = HasPrivilege(&Sender, upSendTextToAllChannel, Server->Privileges) ||
                  (Target == Sender.ChannelId && HasPrivilege(&Sender, upSendTextToOwnChannel, Server->Privileges));
        break;
      case MessageToAll: Allowed = HasPrivilege(&Sender, upSendTextToAll, Server->Privileges); break;
      // An unknown kind is not refused, but it reaches nobody: the receiver test in
      // CMD_sc_NotifyTextMessage matches no client, and LogChatMessage returns early.
      default: break;
    }
    if (!Allowed) {
      CMD_sc_ErrorPacket(ErrInsufficientRights, CodeSendText, CommandHeader(Request).Sequence());
      return;
    }
    // The string is read from the packet's current position, so that has to stand behind the fixed
    // fields first.
    Request.SetPosition(SendTextTextOffset);
    // A message goes to every receiver at once, so a client may not make it as long as a command
    // can be: it is cut as the longest text a channel keeps, its description, is.
    const std::string Text = ReadNullTerminatedString(Request).substr(0, MaxChannelDescriptionLength);
    // The sender field names the sender: it is the requester's own id, never what the client wrote.
    CMD_sc_NotifyTextMessage(Text, Sender.PlayerId, Kind, Sender.Nickname, Target);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_InfoSendText", E);
  }
}

void TVXUDPListener::LogChatMessage(const std::string& Text, uint8_t Kind, const std::string& SenderNickname,
                                    int32_t Target) const {
  if (!LogSwitchSettings.chat.Get()) return;
  std::string ChannelName;
  if (Kind == MessageToChannel) {
    const TChannelRecord* Channel = Server->Channels->GetChannelById(Target);
    // A message to a channel that does not exist is not logged.
    if (!Channel) return;
    ChannelName = Channel->Name;
  } else if (Kind != MessageToAll) {
    // Messages to a single player are kept out of the log, whatever the switch says.
    return;
  }
  // One log entry for each line, so every line carries its sender; an empty text leaves no entry.
  for (const std::string& Line : TextLines(Text)) {
    if (Kind == MessageToAll)
      LogFormatted(lmtAll, lmdInfo, "ChatLog", "[to all, from %1] %2", {SenderNickname, Line});
    else
      LogFormatted(lmtAll, lmdInfo, "ChatLog", "[to channel: %1, from %2] %3", {ChannelName, SenderNickname, Line});
  }
}

void TVXUDPListener::CMD_sc_NotifyTextMessage(const std::string& Text, int32_t SenderField, uint8_t Kind,
                                              const std::string& SenderNickname, int32_t Target) {
  try {
    LogChatMessage(Text, Kind, SenderNickname, Target);
    SendTextMessages(
        [&](const TClientRecord& Receiver) {
          // Target is a channel id or a player id depending on Kind, and is ignored for a message
          // to all. The sender is not left out, so it gets its own message back when it matches.
          return Kind == MessageToAll || (Kind == MessageToChannel && Receiver.ChannelId == Target) ||
                 (Kind == MessageToPlayer && Receiver.PlayerId == Target);
        },
        SenderField, Kind, SenderNickname, Text);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyTextMessage", E);
  }
}

void TVXUDPListener::CMD_cs_InfoRequestPlayerConnectionInfoOnId() {
  try {
    RequireRequestSize(ConnectionInfoRequestSize);
    TPacket& Request = *CurrentPacket;
    const int32_t PlayerId = Request.I32(24);
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) {
      CMD_sc_ErrorPacket(ErrPlayerIdNotFound, CodeConnectionInfoRequest, CommandHeader(Request).Sequence());
      return;
    }
    TConnectionInfo Info;
    // On failure Info is reset, so the reply goes out with default values and not with half-filled
    // ones.
    if (!Server->PacketBuffer->GetConnectionInfo(static_cast<uint32_t>(PlayerId), Info)) Info = TConnectionInfo{};
    // Other clients still get the reply, but with an empty address and port 0.
    const bool ShowAddress = (CurrentClient->ServerFlags & sfServerAdmin) != 0;
    // Read once, so the time online and the idle time refer to the same moment.
    const TDateTime NowTime = Now();

    auto Reply = NewCommandTo(*CurrentClient, CodeConnectionInfoReply, ConnectionInfoPayload);
    Reply->SetI32(24, PlayerId);
    Reply->SetU32(28, SecondsSince(Player->LoginTime, NowTime));
    Reply->SetU16(32, Info.Loss);
    Reply->SetU16(34, Info.Ping);
    Reply->SetU32(36, SecondsSince(Player->LastActivity, NowTime));
    // Four 16-bit parts at 40, 42, 44 and 46; the next field starts at 48.
    for (size_t I = 0; I < 4; ++I) Reply->SetU16(40 + 2 * I, Player->Version[I]);
    Reply->SetU32(48, Info.PacketsSent);
    Reply->SetU32(52, Info.BytesSent);
    Reply->SetU32(56, Info.PacketsReceived);
    Reply->SetU32(60, Info.BytesReceived);
    WriteShortTextField(*Reply, 64, ShowAddress ? Info.IP : "");
    Reply->SetU16(94, ShowAddress ? Info.Port : 0);
    // An anonymous login may have named an account: that name is not the player's.
    WriteShortTextField(*Reply, 96, (Player->ServerFlags & sfRegistered) ? Player->LoginName.str() : "");
    Reply->SetI32(126, Player->ChannelId);
    Reply->SetU16(130, Player->ChannelFlags);
    Reply->SetU16(132, Player->ServerFlags);
    // The last text field takes 30 bytes and ends at 164, the full size of the reply.
    WriteShortTextField(*Reply, 134, Player->OS);
    SendTo(std::move(Reply), false);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_InfoRequestPlayerConnectionInfoOnId", E);
  }
}

void TVXUDPListener::CMD_cs_InfoRequestServerInfo() {
  try {
    TBufferStatistics Statistics;
    Server->PacketBuffer->GetStatistics(Statistics);
    auto Reply = NewCommandTo(*CurrentClient, CodeServerInfoReply, ServerInfoPayload);
    Reply->SetU32(24, SecondsSince(Server->ServerStartTime, Now()));
    for (size_t I = 0; I < 4; ++I) Reply->SetU16(32 + 2 * I, Server->Version[I]);
    Reply->SetU32(40, static_cast<uint32_t>(Server->Clients->Clients.Count()));
    Reply->SetU32(44, Statistics.PacketsSent);
    // A 64-bit count is sent as two halves, the low one first: 5000000000 bytes go out as
    // 705032704 and 1. The packet counts have 32 bits.
    Reply->SetU32(52, static_cast<uint32_t>(Statistics.BytesSent));
    Reply->SetU32(56, static_cast<uint32_t>(Statistics.BytesSent >> 32));
    Reply->SetU32(60, Statistics.PacketsReceived);
    Reply->SetU32(68, static_cast<uint32_t>(Statistics.BytesReceived));
    Reply->SetU32(72, static_cast<uint32_t>(Statistics.BytesReceived >> 32));
    // In the rates receiving comes before sending, the reverse of the counts above.
    Reply->SetU32(76, RoundedRate(Statistics.ReceivePerSecond));
    Reply->SetU32(80, RoundedRate(Statistics.SendPerSecond));
    Reply->SetU32(84, RoundedRate(Statistics.ReceivePerMinute));
    Reply->SetU32(88, RoundedRate(Statistics.SendPerMinute));
    Reply->SetU32(92, static_cast<uint32_t>(Server->LoginCount.load()));
    SendTo(std::move(Reply), false);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_InfoRequestServerInfo", E);
  }
}
