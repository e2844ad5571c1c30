#pragma once
// One hosted virtual server and the registry of the running ones.
//
// Lifetime: a server object is held by shared references (TServerObjectRef). The registry holds
// one while the server is registered; every lookup hands out another. Stop ends the server's
// threads and closes its sockets, but the parts another thread can reach through a reference -
// the record with its mailbox lock and event, the client and channel lists, the ban rows and the
// packet buffer - are freed only when the last reference goes.
//
// Lock order: the registry lock, then a server's MailboxLock, then its client-list lock, then its
// channel-list lock, then the packet buffer's connection-list lock (taken inside the buffer only);
// the storage lock last. BansLock is never held together with the storage lock. A thread holding
// MailboxLock or a list lock takes no registry lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global_types.h"
#include "serverrecord_u.h"

class TChannels;
class TClients;
class TCustomPacketBuffer;
class TUDPServer;
class TVXUDPSender;
class TVXUDPListener;
struct TUDPDatagram;

class TServerObject;
using TServerObjectRef = std::shared_ptr<TServerObject>;

class TServerObject : public std::enable_shared_from_this<TServerObject> {
public:
  TServerObject();
  // Frees what Stop left for the holders of references (and stops a server that was never
  // stopped).
  ~TServerObject();
  TServerObject(const TServerObject&) = delete;
  TServerObject& operator=(const TServerObject&) = delete;

  // The object must be held by a TServerObjectRef, and Rec.Storage set. ID >= 1 starts the
  // stored server of that id (Port is ignored); ID < 1 creates a new server row and runs it on
  // Port (8767 for 0). False when it was refused or its live parts could not be made: the object
  // then holds nothing and is not registered. An exception while the row is read or written
  // passes to the caller, the object unregistered.
  bool Start(int32_t ID, int32_t Port);

  // The UDP server's read event, in its receive thread: hands the datagram to the packet buffer
  // unless the server is shutting down. Never throws.
  void OnUDPRead(const TUDPDatagram& Datagram);

  // Sends every client the notice that it leaves (reason 4), closing its connection after it, and
  // removes it from the channels and the client list. Takes the client-list and then the
  // channel-list lock itself (both are recursive, a caller may hold them already).
  void KickAllClients();

  void SaveToDB();
  TUserPermissionSet LoadGroupPrivileges(const std::string& Group);
  void SaveGroupPrivileges(const std::string& Group, const TUserPermissionSet& Permissions);
  // Replaces the ban rows by a fresh read (none: nullptr).
  void LoadBans();
  int32_t GetBanCount();

  TServerRecord Rec;

private:
  friend void StopVirtualServer(int32_t ID);

  // Only through StopVirtualServer, which has taken the server out of the registry. Never throws.
  void Stop();

  bool LoadStoredServer(int32_t ID);
  void CreateStoredServer(int32_t Port);
  void MakeLiveParts();
  void WaitForConnectionsToClose();
  // Ends the sender thread and the UDP server's receive thread; safe to call again.
  void StopThreads();
  // Ends the listener thread once the packet buffer is shut down; safe to call again.
  void StopListener();
  void FreeLiveParts();
  void SetServerID(int32_t ID);
  void LogServerLine(const char* Text);

  std::unique_ptr<TClients> FClients;
  std::unique_ptr<TChannels> FChannels;
  std::unique_ptr<TCustomPacketBuffer> FPacketBuffer;
  std::unique_ptr<TUDPServer> FUDPServer;
  std::unique_ptr<TVXUDPListener> Listener;
  std::unique_ptr<TVXUDPSender> Sender;
};

// SaveServerToDB stores the record's settings in the row of its own ServerID; nothing without a
// storage.
void SaveServerToDB(TCustomStorage* Storage, const TServerRecord& Record);

// The registry: servers in registration order under one recursive lock, a server id at most once.
// Made by the start-up and freed by the shut-down; while there is none, nothing registers and the
// lookups find nothing.
struct TVirtualServerList {
  std::recursive_mutex Lock;
  std::vector<TServerObjectRef> Servers;
  // Changed under Lock: starts between their first step and their last (an atomic, so that it can
  // be watched without the lock), and whether new ones are refused.
  std::atomic<int> StartsInProgress{0};
  bool Closed = false;
  std::condition_variable_any StartsDone;
};
extern std::unique_ptr<TVirtualServerList> VirtualServerList;

// Refuses every later start and waits for the starts in progress to end, so that the shut-down
// can stop every server and free the registry and the storage. Call without the registry lock.
void CloseVirtualServerList();

// False when a registered server has the same ServerID.
bool RegisterVirtualServer(const TServerObjectRef& Server);
void UnregisterVirtualServer(const TServerObject* Server);

// The lookups return only running servers.
TServerObjectRef GetVirtualServer(int32_t ID);
// nullptr when Text is empty after trimming or no decimal integer (leading blanks are allowed,
// nothing may follow the digits).
TServerObjectRef GetVirtualServerByIDText(const std::string& Text);

struct TVirtualServerEntry {
  std::string ID;  // ServerID in decimal
  TServerObjectRef Server;
};
std::vector<TVirtualServerEntry> GetVirtualServerIDs();

// ID 0: every running server, the last registered first; otherwise the running server of that id.
// Each is taken out of the registry and stopped under the registry lock.
void StopVirtualServer(int32_t ID);
