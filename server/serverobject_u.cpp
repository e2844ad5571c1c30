/*
 * Runs hosted voice servers from their stored settings to their threads and sockets, and keeps the
 * registry through which other threads find them. Start registers the object, loads or creates its
 * row, builds the live parts and only then sets Running, which the lookups require. Received
 * datagrams go from the UDP server's thread through OnUDPRead into the packet buffer, which the
 * sender shares. StopVirtualServer takes a server out of the registry before stopping it; its
 * memory stays until the last reference goes. Start, Stop and the lookups rely on the registry
 * lock being taken before a server's own locks and the storage lock.
 */
#include "serverobject_u.h"

#include "ipbans_u.h"

#include <charconv>
#include <cstdint>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "PacketBuffers.h"
#include "Packets.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "connection_u.h"
#include "datetime_u.h"
#include "listlock_u.h"
#include "logdebug.h"
#include "serverbindings_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "serverprivileges_u.h"
#include "storage_functions.h"
#include "udplistener_u.h"
#include "udpsender_u.h"
#include "udpserver_u.h"
#include "version_u.h"

std::unique_ptr<TVirtualServerList> VirtualServerList;

namespace {

constexpr int32_t DefaultUDPPort = 8767;
constexpr const char* DefaultWelcomeMessage = "[Welcome to Voxmantle, check www.voxmantle.example]";

// Stop waits at most this long, twice, for the clients' connections to close.
constexpr int ConnectionWaitRounds = 350;
constexpr auto ConnectionWaitStep = std::chrono::milliseconds(2);

// Their parameters in edit_server.sql.
constexpr const char* CodecParams[CodecCount] = {":bCelp51",     ":bCelp63",     ":bGSM148",     ":bGSM164",
                                                 ":bCelp52",     ":bSpeex2150",  ":bSpeex3950",  ":bSpeex5950",
                                                 ":bSpeex8000",  ":bSpeex11000", ":bSpeex15000", ":bSpeex18200",
                                                 ":bSpeex24600"};

// The default codec of new channels: the highest allowed of the speex codecs 5 to 9, else 9.
int32_t DefaultChannelCodec(const std::array<bool, CodecCount>& Codecs) {
  // With codecs 5 and 7 allowed the result is 7; with none of 5 to 9 allowed it is 9 even though
  // that codec is off.
  int32_t Codec = 9;
  for (int32_t C = 5; C <= 9; ++C)
    if (Codecs[static_cast<size_t>(C)]) Codec = C;
  return Codec;
}

std::string ExceptionText(const std::exception& E) { return ExceptionClassName(E) + "." + E.what(); }

void LogError(const std::string& Category, const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(lmtError, lmdAll, Category, Text);
}

// Without a registry the result is a lock that owns nothing, so callers need no case of their own.
// The mutex is recursive: CreateStoredServer gets here through SetServerID while Start already
// holds it.
std::unique_lock<std::recursive_mutex> LockRegistry() {
  return VirtualServerList ? std::unique_lock<std::recursive_mutex>(VirtualServerList->Lock)
                           : std::unique_lock<std::recursive_mutex>();
}

// A start in progress, counted in the registry so that the shut-down waits for it before it frees
// the registry and the storage. Not counted (the start is refused) once the registry is closed.
class TStartInProgress {
public:
  TStartInProgress() {
    if (!VirtualServerList) return;
    const std::lock_guard<std::recursive_mutex> Guard(VirtualServerList->Lock);
    // Closed is read and the count raised under one lock. CloseVirtualServerList therefore either
    // sees this start in its count or has already made it be refused.
    if (VirtualServerList->Closed) return;
    FList = VirtualServerList.get();
    ++FList->StartsInProgress;
  }
  ~TStartInProgress() {
    if (!FList) return;
    {
      const std::lock_guard<std::recursive_mutex> Guard(FList->Lock);
      --FList->StartsInProgress;
    }
    FList->StartsDone.notify_all();
  }
  TStartInProgress(const TStartInProgress&) = delete;
  TStartInProgress& operator=(const TStartInProgress&) = delete;

  bool Counted() const { return FList != nullptr; }

private:
  TVirtualServerList* FList = nullptr;
};

}  // namespace

TServerObject::TServerObject() = default;

// The threads work on the parts that FreeLiveParts destroys, so they must end first. After a
// regular Stop they are gone already and the first call finds little to do.
TServerObject::~TServerObject() {
  StopThreads();
  FreeLiveParts();
}

void TServerObject::SetServerID(int32_t ID) {
  // The registry compares ids under its lock.
  const auto Guard = LockRegistry();
  Rec.ServerID = ID;
}

void TServerObject::LogServerLine(const char* Text) {
  if (GlobalLog) GlobalLog->LogFmt(lmtAll, lmdInfo, "server", Text, {Rec.ServerID, Rec.Port});
}

bool TServerObject::Start(int32_t ID, int32_t Port) {
  if (!Rec.Storage) throw std::logic_error("TServerObject.Start without a storage");
  // The packet buffer serves as the mark of an earlier start. It outlives Stop, so a stopped
  // object cannot be started again; a start that failed in MakeLiveParts has freed it and may be
  // repeated.
  if (FPacketBuffer) throw std::logic_error("TServerObject.Start of a server object that was started before");
  // Declared before the other steps so that it is destroyed last: the shut-down keeps waiting
  // until a failed start has also freed its parts and left the registry.
  const TStartInProgress InProgress;
  // The id must be set before registering, since RegisterVirtualServer compares it. A new server
  // is registered under the given ID below 1 until its row exists, so a second creation with the
  // same ID is refused in that time.
  SetServerID(ID);
  // Registering before the row is read keeps a second start of the same id out while this one is
  // still loading. Lookups skip the object until Running is set.
  if (!InProgress.Counted() || !RegisterVirtualServer(shared_from_this())) {
    LogError("SERVER", "unable to register VirtualServer");
    return false;
  }

  Rec.ServerStartTime = Now();
  Rec.Platform = VersionSuffix;
  Rec.Version = {2, 0, 24, 1};
  Rec.LoginSwitch = false;
  Rec.LoginCount = 0;
  Rec.Bans.reset();
  Rec.TypeChanged = false;
  Rec.Running = false;
  // From here on these are the defaults of a new server; for a stored one LoadStoredServer
  // replaces them with the values of its row.
  Rec.Port = DefaultUDPPort;
  Rec.ServerType = stClanServer;
  Rec.Name = "Voxmantle Server";
  Rec.WelcomeMessage = DefaultWelcomeMessage;
  Rec.MaxUsers = 16;
  Rec.Password.clear();
  Rec.Codecs.fill(true);
  Rec.WebLinkURL.clear();
  Rec.WebPostURL.clear();

  try {
    bool Loaded = true;
    {
      // A new server's id is written under the registry lock, which comes before the storage's;
      // so the registry is never taken while the storage is held (hence no unregistering here).
      const auto RegistryGuard = ID >= 1 ? std::unique_lock<std::recursive_mutex>() : LockRegistry();
      const TStorageLock StorageGuard(*Rec.Storage);
      if (ID >= 1)
        Loaded = LoadStoredServer(ID);
      else
        CreateStoredServer(Port);
    }
    if (!Loaded) {
      UnregisterVirtualServer(this);
      return false;
    }
    LogServerLine("Starting VirtualServer id:%1 with port:%2");
    // Only the clan flag of ServerType is written by SaveToDB, so this change lives in memory and
    // is made again at each start.
    Rec.ServerType = static_cast<uint16_t>((Rec.ServerType & ~8u) | stFreeware);
    SaveToDB();
  } catch (...) {
    // Both guards were released when the exception left their block, so the registry lock is taken
    // here without the storage lock.
    UnregisterVirtualServer(this);
    throw;
  }

  try {
    MakeLiveParts();
  } catch (const std::exception& E) {
    LogError("SERVER", FormatPercentArgs("VirtualServer startup failed with port %1, Exception: ", {Rec.Port}) +
                           ExceptionText(E));
    // The parts may be only half made. StopThreads and FreeLiveParts test each one for null, so
    // they can clean up from whichever step failed.
    StopThreads();
    FreeLiveParts();
    UnregisterVirtualServer(this);
    return false;
  }

  {
    // Lookups and mailbox requesters read Running under these locks.
    const auto RegistryGuard = LockRegistry();
    const std::lock_guard<std::recursive_mutex> MailboxGuard(Rec.MailboxLock);
    Rec.Running = true;
  }
  LogServerLine("Started VirtualServer id:%1 with port:%2");
  return true;
}

// Called with the storage lock held. False when there is no row of that id.
bool TServerObject::LoadStoredServer(int32_t ID) {
  TCustomStorage& Storage = *Rec.Storage;
  Storage.LoadSQL(SQLDir + "read_server.sql");
  Storage.SetParamInteger(":iServerID", ID);
  const std::unique_ptr<TStorageContainer> Rows = Storage.OpenSQL();
  // No result object means no row; Start then unregisters the server and returns false.
  if (!Rows) return false;
  const TStorageRow& Row = Rows->CurrentRow();
  Rec.Name = Row.FieldByName("s_server_name").GetAsString();
  Rec.WelcomeMessage = Row.FieldByName("s_server_welcomemessage").GetAsString();
  // A stored 70000 becomes 65535 and a negative number becomes 0. The port below is kept as it is,
  // because MakeLiveParts refuses one out of range.
  Rec.MaxUsers = ClampToWord(Row.FieldByName("i_server_maxusers").GetAsInteger());
  Rec.Port = Row.FieldByName("i_server_udpport").GetAsInteger();
  Rec.Password = Row.FieldByName("s_server_password").GetAsString();
  // Start has set the clan type, so only a row that is not a clan server needs a change.
  if (!Row.FieldByName("b_server_clan_server").GetAsBoolean())
    Rec.ServerType = static_cast<uint16_t>((Rec.ServerType & ~stClanServer) | stPublicServer);
  for (int C = 0; C < CodecCount; ++C)
    Rec.Codecs[static_cast<size_t>(C)] = Row.FieldByName(CodecColumns[C]).GetAsBoolean();
  Rec.WebLinkURL = Row.FieldByName("s_server_weblinkurl").GetAsString();
  Rec.WebPostURL = Row.FieldByName("s_server_webposturl").GetAsString();
  // The group rows are looked up by Rec.ServerID, which Start has already set.
  for (size_t G = 0; G < std::size(PrivilegeGroups); ++G)
    Rec.Privileges[G] = LoadGroupPrivileges(StoredGroupName(PrivilegeGroups[G]));
  return true;
}

// Called with the storage lock held. The row is made with the default port; SaveToDB stores the
// real settings right after.
void TServerObject::CreateStoredServer(int32_t Port) {
  SetDefaultServerPrivileges(Rec.Privileges);
  // The id given by the database must be in place before the loop below, which stores the group
  // privileges under Rec.ServerID.
  SetServerID(NewServer(*Rec.Storage, DefaultUDPPort, SQLDir));
  Rec.Port = Port == 0 ? DefaultUDPPort : Port;
  for (size_t G = 0; G < std::size(PrivilegeGroups); ++G)
    SaveGroupPrivileges(StoredGroupName(PrivilegeGroups[G]), Rec.Privileges[G]);
}

// Builds the parts in the order of their needs: the lists and the packet buffer first, then the
// threads that use them, and the open socket last. Any failure throws, and Start takes down what
// exists by then.
void TServerObject::MakeLiveParts() {
  // Must come before the cast, which would turn 65536 into port 0 without an error.
  if (Rec.Port < 1 || Rec.Port > 0xFFFF)
    throw EUDPServer("UDP port " + std::to_string(Rec.Port) + " out of range");
  const auto Port = static_cast<uint16_t>(Rec.Port);

  FClients = std::make_unique<TClients>(Rec.ServerID, Rec.Storage);
  Rec.Clients = FClients.get();
  FChannels = std::make_unique<TChannels>(Rec.ServerID, Rec.Storage);
  FChannels->DefaultCodec = DefaultChannelCodec(Rec.Codecs);
  Rec.Channels = FChannels.get();
  FPacketBuffer = std::make_unique<TCustomPacketBuffer>(true, cfResends | cfTimeouts | 4);
  Rec.PacketBuffer = FPacketBuffer.get();
  Listener = std::make_unique<TVXUDPListener>(Rec);
  Listener->Resume();

  // The sender sends through the UDP server, so that exists (inactive) before the sender runs.
  FUDPServer = std::make_unique<TUDPServer>(Port);
  // The handler holds a bare pointer to this object, so StopThreads has to end the receive thread
  // and remove the handler before the object goes.
  FUDPServer->SetOnRead([this](const std::vector<TUDPDatagram>& Batch) { OnUDPRead(Batch); });
  TBindings Bindings;
  ApplyBoundToIp(Port, Bindings);
  // With no address configured no binding is added, which stands for listening on all addresses.
  for (const TBinding& Binding : Bindings) FUDPServer->AddBinding(Binding.IP, Binding.Port);
  Rec.UDPServer = FUDPServer.get();

  // The sender keeps references to the packet buffer and the UDP server, so both must outlive it.
  Sender = std::make_unique<TVXUDPSender>(Rec.ServerID, *FPacketBuffer, *FUDPServer);
  Sender->Resume();

  LoadBans();
  // Datagrams can arrive from this call on, so the buffer, the listener, the sender and the ban
  // rows must all be ready before it.
  FUDPServer->Activate();
}

void TServerObject::OnUDPRead(const std::vector<TUDPDatagram>& Batch) {
  try {
    TCustomPacketBuffer* Buffer = Rec.PacketBuffer;
    // During a shut-down the socket may still deliver, so whole batches are dropped here once the
    // buffer is shut down or the UDP server is inactive.
    if (!Buffer || Buffer->IsShutDown() || !FUDPServer->Active()) return;
    for (const TUDPDatagram& Datagram : Batch)
      ReadBatch.push_back(MakePacket(Datagram.Data, Datagram.Size, Datagram.Peer, Datagram.PeerIP, Datagram.LocalIP));
    Buffer->ReceivePackets(ReadBatch);
  } catch (...) {
    // Datagrams that cannot be taken are dropped without a trace.
    ReadBatch.clear();
  }
}

// Winds the server down in steps: refuse new work, send the leave notices while the sender still
// runs, give the connections time to close, then end the threads. The buffers and lists stay for
// other holders of references. The caller has already removed the server from the registry and
// still holds its lock.
void TServerObject::Stop() {
  LogServerLine("Stopping VirtualServer id:%1 with port:%2");
  try {
    {
      const std::lock_guard<std::recursive_mutex> MailboxGuard(Rec.MailboxLock);
      // Cleared before the first kick so that mailbox requesters, who read it under this lock, see
      // a server that is going down.
      Rec.Running = false;
    }
    KickAllClients();
    WaitForConnectionsToClose();
    if (FPacketBuffer) {
      FPacketBuffer->MarkThreadDone(1);
      FPacketBuffer->MarkThreadDone(0);
    }
    StopListener();
    // Clients that logged in meanwhile.
    KickAllClients();
    WaitForConnectionsToClose();
    // Marks the buffer again and finds the listener already gone, so what remains is to end the
    // sender and the receive thread.
    StopThreads();
  } catch (const std::exception& E) {
    LogError("SERVER", "TServerObject.Stop(" + std::to_string(Rec.ServerID) + ") Exception: " + ExceptionText(E));
    // An exception may have skipped any of the steps above, and the threads must not go on running
    // after Stop.
    StopThreads();
  }
  LogServerLine("Stopped VirtualServer id:%1 with port:%2");
}

// Returns as soon as no connection is left. Otherwise 350 rounds of 2 ms make each wait about 700
// ms, and the two in Stop about 1.4 seconds.
void TServerObject::WaitForConnectionsToClose() {
  if (!FPacketBuffer) return;
  for (int Round = 0; Round < ConnectionWaitRounds && FPacketBuffer->ConnectionCount() > 0; ++Round)
    std::this_thread::sleep_for(ConnectionWaitStep);
}

// Used by Stop, by a failed Start and by the destructor, so each part is tested for null and
// standard exceptions are logged instead of passed on.
void TServerObject::StopThreads() {
  try {
    if (FPacketBuffer) {
      FPacketBuffer->MarkThreadDone(1);
      FPacketBuffer->MarkThreadDone(0);
    }
    StopListener();
    if (Sender) {
      // The sender ends before the UDP server is deactivated, because it sends through it.
      Sender->Terminate();
      Sender->WaitFor();
      Sender.reset();
    }
    // The receive thread hands datagrams to the packet buffer: it ends before the buffer can go.
    if (FUDPServer) {
      FUDPServer->Deactivate();
      FUDPServer->SetOnRead(TUDPServer::TReadBatchEvent());
    }
  } catch (const std::exception& E) {
    LogError("SERVER", "TServerObject.Stop(" + std::to_string(Rec.ServerID) + ") Exception: " + ExceptionText(E));
  }
}

void TServerObject::StopListener() {
  // Makes a second call harmless: the reset below leaves the pointer null.
  if (!Listener) return;
  Listener->Terminate();
  Listener->SetStopFlag();
  Listener->WaitFor();
  Listener.reset();
}

// Needs the threads to have ended. Each plain pointer in Rec is cleared before its owner is reset,
// so that Rec does not keep the address of a freed part.
void TServerObject::FreeLiveParts() {
  Rec.UDPServer = nullptr;
  FUDPServer.reset();
  Rec.PacketBuffer = nullptr;
  FPacketBuffer.reset();
  {
    const std::lock_guard<std::mutex> BansGuard(Rec.BansLock);
    Rec.Bans.reset();
  }
  // The channels' member tables point into the client list: they go first.
  Rec.Channels = nullptr;
  FChannels.reset();
  Rec.Clients = nullptr;
  FClients.reset();
}

void TServerObject::KickAllClients() {
  if (!FClients || !FChannels) return;
  const TListLock<TClients> ClientsGuard(*FClients);
  const TListLock<TChannels> ChannelsGuard(*FChannels);
  try {
    // Runs from the end because each round takes its client out of the list: with three clients
    // the indexes are 2, 1 and 0, and none is skipped.
    for (int I = FClients->Clients.Count() - 1; I >= 0; --I) {
      TClientRecord* Client = FClients->Clients.Items(I);
      Client->Disconnecting = true;
      try {
        if (FPacketBuffer)
          FPacketBuffer->SendPacket(NewLeftScopeNotice(*Client, Client->PlayerId, LeftReasonServerStop, 0, ""), true);
      } catch (...) {
        // A client whose notice cannot be queued still goes.
      }
      // No channel may keep pointing at the record once it is freed.
      FChannels->ClientLeftChannel(FChannels->GetChannelById(Client->ChannelId), Client);
      // The record must stay whole up to here, since the notice and the channel clean-up read its
      // PlayerId and ChannelId. It then leaves the client list, and freeing it is the last step.
      FChannels->ClearChannelClientLists(Client->PlayerId);
      FChannels->ClearChannelAttribs(Client->PlayerId);
      FClients->DeleteClient(Client);
      FreeAndClearClient(Client);
    }
  } catch (const std::exception& E) {
    LogError("Server", "RemoveAllClients Exception: " + ExceptionText(E));
  }
}

void TServerObject::SaveToDB() { SaveServerToDB(Rec.Storage, Rec); }

TUserPermissionSet TServerObject::LoadGroupPrivileges(const std::string& Group) {
  return DBLoadServerPrivileges(Rec.Storage, Rec.ServerID, Group);
}

void TServerObject::SaveGroupPrivileges(const std::string& Group, const TUserPermissionSet& Permissions) {
  DBSaveServerPrivileges(Rec.Storage, Rec.ServerID, Group, Permissions);
}

void TServerObject::LoadBans() { LoadServerBans(Rec); }

int32_t TServerObject::GetBanCount() { return ServerBanCount(Rec); }

void SaveServerToDB(TCustomStorage* Storage, const TServerRecord& Record) {
  if (!Storage) return;
  // Held from LoadSQL to ExecSQL, because the statement and its parameters are kept in the shared
  // storage object and another thread's query would replace them.
  const TStorageLock StorageGuard(*Storage);
  Storage->LoadSQL(SQLDir + "edit_server.sql");
  Storage->SetParamInteger(":iServerID", Record.ServerID);
  Storage->SetParamInteger(":iMaxUser", Record.MaxUsers);
  Storage->SetParamInteger(":iServerPort", Record.Port);
  // Each save marks the row as active, whatever state the server is in.
  Storage->SetParamBool(":bActive", true);
  Storage->SetParamBool(":bClanServer", (Record.ServerType & stClanServer) != 0);
  // The parameter names are picked by codec index, so CodecParams must keep the order of
  // Record.Codecs.
  for (int C = 0; C < CodecCount; ++C) Storage->SetParamBool(CodecParams[C], Record.Codecs[static_cast<size_t>(C)]);
  Storage->SetParamString(":sName", Record.Name);
  Storage->SetParamString(":sWelcome", Record.WelcomeMessage);
  Storage->SetParamString(":sPassword", Record.Password);
  Storage->SetParamString(":sWebPostURL", Record.WebPostURL);
  Storage->SetParamString(":sWebLinkURL", Record.WebLinkURL);
  Storage->ExecSQL();
}

// Does not look at Closed; Start has tested that through TStartInProgress. The comparison and the
// insertion share one lock, so two servers with the same id cannot both get in.
bool RegisterVirtualServer(const TServerObjectRef& Server) {
  if (!VirtualServerList || !Server) return false;
  const std::lock_guard<std::recursive_mutex> Guard(VirtualServerList->Lock);
  for (const TServerObjectRef& Registered : VirtualServerList->Servers)
    if (Registered->Rec.ServerID == Server->Rec.ServerID) return false;
  VirtualServerList->Servers.push_back(Server);
  return true;
}

void CloseVirtualServerList() {
  if (!VirtualServerList) return;
  std::unique_lock<std::recursive_mutex> Guard(VirtualServerList->Lock);
  VirtualServerList->Closed = true;
  // The wait gives up the lock while it sleeps, so that starts in progress can use the registry
  // and finish. It releases the recursive lock once only, so a caller that held it already would
  // block them for ever. As Closed is set first, the count can only fall.
  VirtualServerList->StartsDone.wait(Guard, [] { return VirtualServerList->StartsInProgress == 0; });
}

void UnregisterVirtualServer(const TServerObject* Server) {
  if (!VirtualServerList) return;
  const std::lock_guard<std::recursive_mutex> Guard(VirtualServerList->Lock);
  auto& Servers = VirtualServerList->Servers;
  // Compares the object and not its id, which changes during the creation of a server. An object
  // that is not registered has no effect.
  std::erase_if(Servers, [Server](const TServerObjectRef& Registered) { return Registered.get() == Server; });
}

TServerObjectRef GetVirtualServer(int32_t ID) {
  if (!VirtualServerList) return nullptr;
  const std::lock_guard<std::recursive_mutex> Guard(VirtualServerList->Lock);
  // A server that is registered but still starting is passed over. The returned reference keeps
  // the object alive even if it is stopped right afterwards.
  for (const TServerObjectRef& Server : VirtualServerList->Servers)
    if (Server->Rec.Running && Server->Rec.ServerID == ID) return Server;
  return nullptr;
}

TServerObjectRef GetVirtualServerByIDText(const std::string& Text) {
  if (TrimText(Text).empty()) return nullptr;
  size_t Start = 0;
  while (Start < Text.size() && (Text[Start] == ' ' || Text[Start] == '\t')) ++Start;
  const bool Negative = Start < Text.size() && Text[Start] == '-';
  if (Start < Text.size() && (Text[Start] == '+' || Negative)) ++Start;
  // A digit must follow the one sign taken above; without this test from_chars would accept a
  // second minus, as in "--5".
  if (Start == Text.size() || Text[Start] < '0' || Text[Start] > '9') return nullptr;
  int64_t Value = 0;
  const char* const End = Text.data() + Text.size();
  const auto [Stop, Error] = std::from_chars(Text.data() + Start, End, Value);
  // Anything after the digits is refused, even a blank: " -12" is read as -12, but "12 " gives
  // nullptr.
  if (Error != std::errc() || Stop != End) return nullptr;
  if (Negative) Value = -Value;
  // Parsing in 64 bits lets 99999999999 be refused here instead of being cut to some other
  // server's id.
  if (Value < INT32_MIN || Value > INT32_MAX) return nullptr;
  return GetVirtualServer(static_cast<int32_t>(Value));
}

// The list is a snapshot: a server in it may be stopped once the lock is released, but its
// reference stays valid.
std::vector<TVirtualServerEntry> GetVirtualServerIDs() {
  std::vector<TVirtualServerEntry> Entries;
  if (!VirtualServerList) return Entries;
  const std::lock_guard<std::recursive_mutex> Guard(VirtualServerList->Lock);
  for (const TServerObjectRef& Server : VirtualServerList->Servers)
    if (Server->Rec.Running) Entries.push_back({std::to_string(Server->Rec.ServerID), Server});
  return Entries;
}

void StopVirtualServer(int32_t ID) {
  if (!VirtualServerList) return;
  const std::lock_guard<std::recursive_mutex> Guard(VirtualServerList->Lock);
  auto& Servers = VirtualServerList->Servers;
  // Going backwards keeps the remaining indexes right after an erase. Servers that are not running
  // yet are skipped, for ID 0 as well.
  for (size_t I = Servers.size(); I-- > 0;) {
    if (!Servers[I]->Rec.Running || (ID != 0 && Servers[I]->Rec.ServerID != ID)) continue;
    // This reference keeps the object alive once the registry's own is erased. If no one else
    // holds one, the object is destroyed at the end of this round, still under the registry lock.
    const TServerObjectRef Server = Servers[I];
    Servers.erase(Servers.begin() + static_cast<std::ptrdiff_t>(I));
    // The registry lock stays held during the whole stop, so lookups and starts in other threads
    // wait until it is done.
    Server->Stop();
    if (ID != 0) return;
  }
}
