// A blocking UDP socket for the protocol client: bound to a loopback (or given) address on a port
// the kernel chooses, talking to one server address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

struct TDatagramFrom {
  std::vector<uint8_t> Bytes;
  std::string PeerIP;
  uint16_t PeerPort = 0;
};

class TClientSocket {
public:
  // Throws std::runtime_error when the socket cannot be made or bound.
  TClientSocket(const std::string& ServerIP, uint16_t ServerPort, const std::string& LocalIP = "127.0.0.1");
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  uint16_t LocalPort() const { return FLocalPort; }
  const std::string& LocalIP() const { return FLocalIP; }
  // The descriptor, for a driver that waits on many clients at once (epoll); reading stays here.
  int Handle() const { return FSocket; }

  // Sends to the server address; false when the kernel refused the datagram.
  bool Send(const uint8_t* Data, size_t Size);
  bool Send(const std::vector<uint8_t>& Bytes) { return Send(Bytes.data(), Bytes.size()); }
  // Waits at most TimeoutMs (0: do not wait) for one datagram from anywhere.
  std::optional<TDatagramFrom> Receive(int TimeoutMs);

  // Datagrams larger than this are cut by the kernel on receipt; the protocol never needs them.
  static constexpr size_t MaxDatagram = 65536;

private:
  int FSocket = -1;
  sockaddr_in FServer{};
  std::string FLocalIP;
  uint16_t FLocalPort = 0;
  std::vector<uint8_t> FBuffer;
};
