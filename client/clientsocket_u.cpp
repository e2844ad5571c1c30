/*
 * Opens one IPv4 UDP socket, sends to a single fixed server address and waits for input with poll.
 * The socket is never connected, so datagrams from other peers come through too, each with its
 * sender's address for the caller to compare.
 */
#include "clientsocket_u.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {
sockaddr_in MakeAddress(const std::string& IP, uint16_t Port) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  if (inet_pton(AF_INET, IP.c_str(), &A.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + IP);
  return A;
}
}  // namespace

TClientSocket::TClientSocket(const std::string& ServerIP, uint16_t ServerPort, const std::string& LocalIP)
    : FServer(MakeAddress(ServerIP, ServerPort)), FLocalIP(LocalIP), FBuffer(MaxDatagram) {
  // Both addresses are parsed before the socket exists, so a bad one throws with no descriptor to
  // close.
  sockaddr_in Local = MakeAddress(LocalIP, 0);
  FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // A large receive buffer keeps bursts from the server (benchmarks, floods) from being cut by the kernel.
  int Size = 4 << 20;
  setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0) {
    // close can change errno, and the destructor does not run when the constructor throws, so both
    // are dealt with here.
    int E = errno;
    close(FSocket);
    throw std::runtime_error(std::string("bind: ") + std::strerror(E));
  }
  socklen_t Len = sizeof Local;
  getsockname(FSocket, reinterpret_cast<sockaddr*>(&Local), &Len);
  FLocalPort = ntohs(Local.sin_port);
}

TClientSocket::~TClientSocket() {
  if (FSocket >= 0) close(FSocket);
}

bool TClientSocket::Send(const uint8_t* Data, size_t Size) {
  return sendto(FSocket, Data, Size, 0, reinterpret_cast<const sockaddr*>(&FServer), sizeof FServer) ==
         static_cast<ssize_t>(Size);
}

std::optional<TDatagramFrom> TClientSocket::Receive(int TimeoutMs) {
  pollfd P{FSocket, POLLIN, 0};
  int R;
  // A negative time-out becomes 0, since poll would take it as waiting for ever.
  do R = poll(&P, 1, TimeoutMs < 0 ? 0 : TimeoutMs);
  while (R < 0 && errno == EINTR);
  if (R <= 0) return std::nullopt;
  sockaddr_in From{};
  socklen_t Len = sizeof From;
  // poll can report a datagram that the kernel then discards, so the read must not block.
  ssize_t N = recvfrom(FSocket, FBuffer.data(), FBuffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&From), &Len);
  if (N < 0) return std::nullopt;
  TDatagramFrom D;
  // An empty datagram yields empty Bytes, not nullopt.
  D.Bytes.assign(FBuffer.begin(), FBuffer.begin() + N);
  char Text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &From.sin_addr, Text, sizeof Text);
  D.PeerIP = Text;
  D.PeerPort = ntohs(From.sin_port);
  return D;
}
