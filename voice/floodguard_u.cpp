// The flood test every command of a logged-in client passes first, and the removal of expired
// time bans that the login runs before it tests a new client's address.
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "channelobject_u.h"
#include "clientobject_u.h"
#include "ipbans_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "serverrecord_u.h"
#include "serversettings_u.h"
#include "storage_functions.h"
#include "udplistener_u.h"

namespace {

constexpr int32_t FloodBanMinutes = 5;
constexpr uint32_t BanCleanupSeconds = 5;
const char* const FloodBanBy = "by Server, reason: Excess flood";

}  // namespace

bool TVXUDPListener::ClientIsSpammer() {
  bool Decided = false;
  try {
    TClientRecord* Client = CurrentClient;
    if (!Client || !Client->LoggedIn || Client->Disconnecting) return false;
    const TDateTime NowTime = Now();
    if (Client->ServerFlags & sfServerAdmin) {
      Client->FloodCommandCount = 1;
      Client->FloodWindowStart = NowTime;
      return false;
    }
    // Compared unsigned: a clock set back counts as a long pause.
    const auto Gap = static_cast<uint32_t>(DateTimeDiffSeconds(Client->FloodWindowStart, NowTime));
    const auto MaxCommands = static_cast<uint32_t>(SpamSettings.max_commands.Get());
    const auto InSeconds = static_cast<uint32_t>(SpamSettings.in_seconds.Get());
    if (Client->FloodCommandCount >= MaxCommands && Gap <= InSeconds) {
      Decided = true;
      if (ServerBanCount(*Server) < MaxClientBanRows) {
        // A ban that could not be stored drops the command without the kick, as a storage error does.
        if (NewBan(*Server->Storage, Server->ServerID, SQLDir, FloodBanBy, CurrentPacket->PeerIP, FloodBanMinutes) < 0)
          return true;
        LoadServerBans(*Server);
        DEBUGMessageToALLServerADMINS("Client \"" + Client->Nickname.str() +
                                      "\" got banned from Server for 5 minutes, reason \"Excess flood\"");
      }
      Server->Channels->ClientLeftChannel(Server->Channels->GetChannelById(Client->ChannelId), Client);
      CMD_sc_NotifyPlayerLeftScope(Client->PlayerId, LeftReasonKicked, 0, "Excess flood");
      return true;
    }
    Client->FloodCommandCount = Gap <= InSeconds ? Client->FloodCommandCount + 1 : 1;
    Client->FloodWindowStart = NowTime;
    return false;
  } catch (const std::exception& E) {
    LogHandlerException("ClientIsSpammer", E);
    return Decided;
  }
}

void TVXUDPListener::DBRemoveOldBans() {
  try {
    if (ServerBanCount(*Server) == 0) return;
    const TDateTime NowTime = Now();
    if (static_cast<uint32_t>(DateTimeDiffSeconds(Server->LastBanCleanup, NowTime)) < BanCleanupSeconds) return;
    Server->LastBanCleanup = NowTime;
    std::vector<int32_t> Expired;
    {
      const std::lock_guard<std::mutex> BansGuard(Server->BansLock);
      Expired = ExpiredBanIDs(Server->Bans.get(), NowTime);
    }
    for (const int32_t Id : Expired) DeleteBan(*Server->Storage, Server->ServerID, SQLDir, Id);
    if (!Expired.empty()) LoadServerBans(*Server);
  } catch (const std::exception& E) {
    LogHandlerException("DBRemoveOldBans", E);
  }
}
