#pragma once
// Holds the lock of a client list or a channel list for one scope. A thread that needs both takes
// the client list's first:
//   TListLock<TClients> ClientsGuard(*Rec.Clients);
//   TListLock<TChannels> ChannelsGuard(*Rec.Channels);
template <class TList>
class TListLock {
public:
  explicit TListLock(TList& List) : FList(List) { FList.Lock(); }
  ~TListLock() { FList.Unlock(); }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;

private:
  TList& FList;
};
