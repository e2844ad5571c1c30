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
