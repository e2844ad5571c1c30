// Arrivals and departures: the quit command and the notices that tell the players in scope that a
// player entered or left their view.
#include <exception>

#include "channelobject_u.h"
#include "clientobject_u.h"
#include "serverrecord_u.h"
#include "udplistener_u.h"
#include "wiretext_u.h"

namespace {

// Builds and sends the notices by which clients learn that a player came into or went out of their
// view. Arrivals and changes of view go through NotifyEach with a filter and a fill function,
// while a real departure loops over the clients itself because the leaving player's copy is sent
// differently. A departure also marks the player as Disconnecting, which keeps it from being
// announced twice. The left-scope layout is written in one place for both routes.
constexpr int16_t CodeEnteredScope = 100;
constexpr int16_t CodeLeftScope = 101;

// Player id 4, reason 2, causing player 4 and the text field 30 bytes make 40; the 24-byte header
// brings it to 64.
constexpr size_t LeftScopePayload = 40;          // 64 bytes in all

void WriteLeftScopeFields(TPacket& Notice, int32_t PlayerId, uint16_t Reason, int32_t CausingPlayerId,
                          const std::string& Text) {
  Notice.SetI32(24, PlayerId);
  Notice.SetU16(28, Reason);
  Notice.SetI32(30, CausingPlayerId);
  WriteShortTextField(Notice, 34, Text);
}

}  // namespace

// Addresses the notice to one receiver through its session key and player id, so a packet cannot
// be shared between receivers. The caller owns the result.
std::unique_ptr<TPacket> NewLeftScopeNotice(const TClientRecord& Receiver, int32_t PlayerId, uint16_t Reason,
                                            int32_t CausingPlayerId, const std::string& Text) {
  auto Notice = NewCommandPacket(CodeLeftScope, static_cast<uint32_t>(Receiver.SessionKey),
                                 static_cast<uint32_t>(Receiver.PlayerId), LeftScopePayload);
  WriteLeftScopeFields(*Notice, PlayerId, Reason, CausingPlayerId, Text);
  return Notice;
}

// Positions are relative to Offset, so an entry can stand anywhere in a packet. With the entry
// directly after the 24-byte header, the flags start at 32 and the nickname at 38.
void TVXUDPListener::WritePlayerEntry(TPacket& Packet, size_t Offset, const TClientRecord& Client) {
  Packet.SetI32(Offset, Client.PlayerId);
  Packet.SetI32(Offset + 4, Client.ChannelId);
  Packet.SetU16(Offset + 8, Client.ChannelFlags);
  Packet.SetU16(Offset + 10, Client.ServerFlags);
  Packet.SetU16(Offset + 12, Client.PlayerFlags);
  WriteShortTextField(Packet, Offset + 14, Client.Nickname);
}

// Quitting needs no reply of its own: the player's copy of the departure notice closes the
// connection. Without a current client there is nobody to announce.
void TVXUDPListener::CMD_cs_PlayerQuit() {
  try {
    if (CurrentClient) CMD_sc_NotifyPlayerLeftScope(CurrentClient->PlayerId, LeftReasonQuit, 0, "");
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerQuit", E);
  }
}

// Call this once the player's ChannelId is the new one, since scope is judged from the record. The
// player itself gets no notice.
void TVXUDPListener::CMD_sc_NotifyPlayerEnteredScope(int32_t PlayerId) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) return;
    NotifyEach(
        CodeEnteredScope, PlayerEntrySize,
        [&](const TClientRecord& Receiver) {
          return &Receiver != Player && IsPresent(Receiver) && IsInScope(Player, &Receiver);
        },
        [&](TPacket& Notice) { WritePlayerEntry(Notice, CommandHeaderSize, *Player); });
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerEnteredScope", E);
  }
}

void TVXUDPListener::CMD_sc_NotifyPlayerLeftScope(int32_t PlayerId, uint16_t Reason, int32_t CausingPlayerId,
                                                  const std::string& Text) {
  try {
    TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    // Players who never finished logging in were not announced, and one already Disconnecting has
    // had its departure sent, so a repeated call does nothing.
    if (!Player || !Player->LoggedIn || Player->Disconnecting) return;
    TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
    for (int I = 0; I < Clients.Count(); ++I) {
      const TClientRecord* Receiver = Clients.Items(I);
      // Clients that are leaving or still logging in keep no view of others to update.
      if (Receiver != Player && !IsPresent(*Receiver)) continue;
      if (!IsInScope(Player, Receiver)) continue;
      // The leaving player's own connection closes once the notice is delivered.
      SendTo(NewLeftScopeNotice(*Receiver, PlayerId, Reason, CausingPlayerId, Text), Receiver == Player);
    }
    // Set after the loop, so later calls stop at the check above.
    Player->Disconnecting = true;
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerLeftScope", E);
  }
}

// For a player who stays on the server but drops out of someone's view, so Disconnecting is left
// alone and no causing player or text is given. Admit alone expresses the choice of receivers
// here; scope is not tested.
void TVXUDPListener::NotifyLeftView(int32_t PlayerId, const std::function<bool(const TClientRecord&)>& Admit) {
  NotifyEach(CodeLeftScope, LeftScopePayload, Admit, [&](TPacket& Notice) {
    WriteLeftScopeFields(Notice, PlayerId, LeftReasonOutOfView, 0, "");
  });
}
