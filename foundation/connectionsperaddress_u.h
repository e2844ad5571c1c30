#pragma once
// The open connections per peer address, for servers that give each address only its share of
// their places; a leaf lock of its own.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

class TConnectionsPerAddress {
public:
  explicit TConnectionsPerAddress(size_t Max) : FMax(Max) {}
  // False when the address has its most connections open already; else counted until Leave.
  bool Enter(const std::string& Address);
  void Leave(const std::string& Address);

private:
  const size_t FMax;
  std::mutex FLock;
  std::map<std::string, size_t> FOpen;
};

// One connection's place in its address's share: taken when made, if the share has room, and
// given up by GiveUp or at the end of the connection, whichever comes first.
class TAddressPlace {
public:
  TAddressPlace(TConnectionsPerAddress& Share, const std::string& Address)
      : FShare(Share), FAddress(Address), FHeld(Share.Enter(Address)) {}
  ~TAddressPlace() { GiveUp(); }
  TAddressPlace(const TAddressPlace&) = delete;
  TAddressPlace& operator=(const TAddressPlace&) = delete;
  // False: the address had its most connections open already.
  bool Held() const { return FHeld; }
  void GiveUp() {
    if (FHeld) FShare.Leave(FAddress);
    FHeld = false;
  }

private:
  TConnectionsPerAddress& FShare;
  const std::string FAddress;
  bool FHeld;
};
