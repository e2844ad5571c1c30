#include "connectionsperaddress_u.h"

bool TConnectionsPerAddress::Enter(const std::string& Address) {
  const std::lock_guard<std::mutex> Guard(FLock);
  size_t& Open = FOpen[Address];
  if (Open >= FMax) return false;
  ++Open;
  return true;
}

void TConnectionsPerAddress::Leave(const std::string& Address) {
  const std::lock_guard<std::mutex> Guard(FLock);
  const auto Found = FOpen.find(Address);
  if (Found != FOpen.end() && --Found->second == 0) FOpen.erase(Found);
}
