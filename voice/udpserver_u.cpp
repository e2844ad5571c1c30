/*
 * Carries IPv4 datagrams between UDP sockets and the callers. Activate opens the sockets and a
 * wake-up pipe, then starts ReceiveLoop, which polls them and lets ReadBatch pass what arrived to
 * FOnRead on that same thread. Sends run on the caller's thread and hold FSocketLock shared, while
 * Deactivate takes it alone before closing, so no socket disappears in the middle of a send. The
 * public setters refuse changes to the bindings and the read event while active, which lets the
 * receive thread read both without a lock.
 */
#include "udpserver_u.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// UDP over IPv4 carries at most 65507 bytes of data, so a buffer of this size takes any datagram
// whole.
constexpr size_t MaxDatagram = 65536;
// Datagrams read by one system call, and read from one socket before the others get their turn.
constexpr size_t ReadBatchSize = 16;
constexpr int MaxReadsPerWake = 64;
// Datagrams handed to one sendmmsg.
constexpr size_t SendBatchSize = 256;
const char* const AnyAddress = "0.0.0.0";

std::string AddressText(const in_addr& Address) {
  char Text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &Address, Text, sizeof Text);
  return Text;
}

// Accepts only the full dotted form: a host name or an empty text gives false.
bool ParseAddress(const std::string& Text, in_addr& Address) { return inet_pton(AF_INET, Text.c_str(), &Address) == 1; }

// The error number comes in as a value because building the message could change errno.
[[noreturn]] void Fail(const std::string& What, const TUDPBinding& Binding, int Error) {
  throw EUDPServer(What + " " + Binding.IP + ":" + std::to_string(Binding.Port) + ": " + std::strerror(Error));
}

void SetNonBlocking(int Fd) { fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK); }

// Room for the one packet-info record that carries a datagram's local address.
struct TPacketInfoControl {
  // The alignment matters because a cmsghdr is read and written in place here; CMSG_SPACE counts
  // the record's header and padding as well as its data.
  alignas(cmsghdr) char Bytes[CMSG_SPACE(sizeof(in_pktinfo))] = {};
};

// One datagram from or to Address, with its local address in Control.
msghdr MessageOf(sockaddr_in& Address, iovec& Io, TPacketInfoControl& Control) {
  msghdr Message{};
  Message.msg_name = &Address;
  Message.msg_namelen = sizeof Address;
  Message.msg_iov = &Io;
  Message.msg_iovlen = 1;
  Message.msg_control = Control.Bytes;
  Message.msg_controllen = sizeof Control.Bytes;
  return Message;
}

}  // namespace

TUDPServer::TUDPServer(uint16_t DefaultPort) : FDefaultPort(DefaultPort) {}

TUDPServer::~TUDPServer() { Deactivate(); }

void TUDPServer::AddBinding(const std::string& IP, uint16_t Port) {
  if (Active()) throw EUDPServer("Cannot change the bindings of an active UDP server");
  FBindings.push_back(TUDPBinding{IP, Port, -1});
}

void TUDPServer::ClearBindings() {
  if (Active()) throw EUDPServer("Cannot change the bindings of an active UDP server");
  FBindings.clear();
}

void TUDPServer::SetOnRead(TReadBatchEvent OnRead) {
  if (Active()) throw EUDPServer("Cannot change the read event of an active UDP server");
  FOnRead = std::move(OnRead);
}

// Buffers and headers of one recvmmsg call, made once per receive thread.
struct TUDPServer::TReadSlots {
  // One block shared by all slots, 16 * 65536 bytes or 1 MiB; slot 2, for example, starts at byte
  // 131072.
  std::vector<uint8_t> Buffers = std::vector<uint8_t>(ReadBatchSize * MaxDatagram);
  std::array<sockaddr_in, ReadBatchSize> Peers{};
  std::array<iovec, ReadBatchSize> Ios{};
  std::array<TPacketInfoControl, ReadBatchSize> Controls{};
  std::array<mmsghdr, ReadBatchSize> Headers{};

  // Must run before each recvmmsg, which overwrites the name length, control length and flags of
  // the headers it fills. Without the reset, a datagram could find only the room that the previous
  // one had used.
  void Prepare() {
    for (size_t I = 0; I < ReadBatchSize; ++I) {
      Ios[I] = iovec{Buffers.data() + I * MaxDatagram, MaxDatagram};
      Headers[I].msg_hdr = MessageOf(Peers[I], Ios[I], Controls[I]);
      Headers[I].msg_len = 0;
    }
  }
};

// Also handles a half-finished Activate, since descriptors still at -1 are passed over. Resetting
// each one to -1 keeps a second call from closing a number the system has since given to something
// else.
void TUDPServer::CloseAll() {
  for (TUDPBinding& Binding : FBindings)
    if (Binding.Socket >= 0) {
      close(Binding.Socket);
      Binding.Socket = -1;
    }
  if (FWakeRead >= 0) close(FWakeRead);
  if (FWakeWrite >= 0) close(FWakeWrite);
  FWakeRead = FWakeWrite = -1;
}

void TUDPServer::Activate() {
  if (Active()) return;
  // The default binding stays in the list after Deactivate, so a later Activate finds it there and
  // does not add another.
  if (FBindings.empty()) FBindings.push_back(TUDPBinding{AnyAddress, FDefaultPort, -1});
  try {
    for (TUDPBinding& Binding : FBindings) {
      sockaddr_in Address{};
      Address.sin_family = AF_INET;
      Address.sin_port = htons(Binding.Port);
      if (!ParseAddress(Binding.IP, Address.sin_addr))
        throw EUDPServer("Not an IPv4 address to bind: \"" + Binding.IP + "\"");
      Binding.Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (Binding.Socket < 0) Fail("Could not create a socket for", Binding, errno);
      // The local address of each datagram, so that a binding on all addresses answers from the
      // address the client talked to.
      int On = 1;
      setsockopt(Binding.Socket, IPPROTO_IP, IP_PKTINFO, &On, sizeof On);
      if (bind(Binding.Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0)
        Fail("Could not bind socket to", Binding, errno);
      SetNonBlocking(Binding.Socket);
    }
    int Pipe[2];
    // The receive thread polls without a timeout, so this pipe is what wakes it for Deactivate.
    // Non-blocking mode keeps the write from hanging on a full pipe.
    if (pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw EUDPServer(std::string("error creating pipe: ") + std::strerror(errno));
    FWakeRead = Pipe[0];
    FWakeWrite = Pipe[1];
    // Set before the thread starts, because ReceiveLoop would leave at once if it found the flag
    // still false.
    FActive = true;
    FReceiveThread = std::thread(&TUDPServer::ReceiveLoop, this);
  } catch (...) {
    FActive = false;
    CloseAll();
    throw;
  }
}

void TUDPServer::Deactivate() {
  // The exchange lets one caller through to do the shut-down; a repeated call, or one while
  // inactive, returns at once.
  if (!FActive.exchange(false)) return;
  const char Token = 1;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] ssize_t Written = write(FWakeWrite, &Token, 1);
  // Joined before the lock is taken: a read event that sends needs the lock shared, and waiting
  // for it while holding the lock alone would deadlock.
  if (FReceiveThread.joinable()) FReceiveThread.join();
  std::unique_lock<std::shared_mutex> Guard(FSocketLock);
  CloseAll();
}

// Asks the socket and not the binding's Port, which stays 0 when the system chose the number. An
// Index past the end throws std::out_of_range, even while inactive.
uint16_t TUDPServer::BoundPort(size_t Index) const {
  std::shared_lock<std::shared_mutex> Guard(FSocketLock);
  const TUDPBinding& Binding = FBindings.at(Index);
  if (Binding.Socket < 0) return 0;
  sockaddr_in Address{};
  socklen_t Length = sizeof Address;
  if (getsockname(Binding.Socket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) return 0;
  return ntohs(Address.sin_port);
}

void TUDPServer::ReceiveLoop() {
  std::vector<pollfd> Waits;
  for (const TUDPBinding& Binding : FBindings) Waits.push_back(pollfd{Binding.Socket, POLLIN, 0});
  Waits.push_back(pollfd{FWakeRead, POLLIN, 0});
  auto Slots = std::make_unique<TReadSlots>();
  std::vector<TUDPDatagram> Batch;
  Batch.reserve(ReadBatchSize);
  while (FActive) {
    int Ready = poll(Waits.data(), Waits.size(), -1);
    if (Ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (Waits.back().revents != 0) return;
    for (size_t I = 0; I + 1 < Waits.size(); ++I) {
      if (Waits[I].revents & POLLERR) {
        // A pending socket error would wake every poll at once; reading it clears it.
        int Error = 0;
        socklen_t Length = sizeof Error;
        getsockopt(Waits[I].fd, SOL_SOCKET, SO_ERROR, &Error, &Length);
      }
      // The limit counts datagrams in steps of 16, so a busy socket gets at most four ReadBatch
      // calls (0, 16, 32, 48) before the next socket has its turn.
      if (Waits[I].revents & POLLIN)
        for (int N = 0; N < MaxReadsPerWake && FActive && ReadBatch(FBindings[I], *Slots, Batch);
             N += static_cast<int>(ReadBatchSize)) {
        }
    }
  }
}

bool TUDPServer::ReadBatch(const TUDPBinding& Binding, TReadSlots& Slots, std::vector<TUDPDatagram>& Batch) {
  Slots.Prepare();
  int Count = recvmmsg(Binding.Socket, Slots.Headers.data(), ReadBatchSize, MSG_DONTWAIT, nullptr);
  if (Count <= 0) return false;
  Batch.clear();
  for (size_t I = 0; I < static_cast<size_t>(Count); ++I) {
    msghdr& Message = Slots.Headers[I].msg_hdr;
    // A datagram that was cut short is dropped, not passed on incomplete.
    if (Message.msg_flags & MSG_TRUNC) continue;
    TUDPDatagram& Datagram = Batch.emplace_back();
    // Points into the slot's buffer without a copy; the next ReadBatch overwrites it.
    Datagram.Data = static_cast<const uint8_t*>(Slots.Ios[I].iov_base);
    Datagram.Size = Slots.Headers[I].msg_len;
    Datagram.Peer = Slots.Peers[I];
    Datagram.PeerIP = AddressText(Slots.Peers[I].sin_addr);
    Datagram.PeerPort = ntohs(Slots.Peers[I].sin_port);
    Datagram.LocalIP = Binding.IP;
    for (cmsghdr* C = CMSG_FIRSTHDR(&Message); C; C = CMSG_NXTHDR(&Message, C))
      if (C->cmsg_level == IPPROTO_IP && C->cmsg_type == IP_PKTINFO) {
        in_pktinfo Info;
        // Copied out because the record's data need not be aligned for in_pktinfo.
        std::memcpy(&Info, CMSG_DATA(C), sizeof Info);
        // The local address the datagram came in by (for a broadcast not the header's destination),
        // which is the one a reply can leave from.
        if (Binding.IP == AnyAddress) Datagram.LocalIP = AddressText(Info.ipi_spec_dst);
      }
  }
  if (FOnRead && !Batch.empty()) {
    try {
      FOnRead(Batch);
    } catch (...) {
      // The receive thread outlives any one batch.
    }
  }
  // A full batch suggests that more is waiting. After 5 of 16 the socket is taken as drained,
  // which saves a call that would likely find nothing. Datagrams dropped as cut short still count
  // here.
  return static_cast<size_t>(Count) == ReadBatchSize;
}

bool TUDPServer::SendFrom(const std::string& LocalIP, const std::string& PeerIP, uint16_t PeerPort, const void* Data,
                          size_t Size) {
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(PeerPort);
  if (!ParseAddress(PeerIP, To.sin_addr)) return false;
  // The batch holds only pointers, to the caller's string and to the local address structure; both
  // outlive the call.
  return SendBatch({TUDPOutgoing{&LocalIP, &To, Data, Size}}) == 1;
}

// Compares addresses as text and tries the exact match over all bindings first, so a specific
// binding wins over one on all addresses whatever their order. Source is meaningful only when
// NeedsSource comes back true. The caller must hold FSocketLock.
int TUDPServer::SocketFor(const std::string& LocalIP, bool& NeedsSource, in_addr& Source) const {
  NeedsSource = false;
  for (const TUDPBinding& Binding : FBindings)
    if (Binding.Socket >= 0 && Binding.IP == LocalIP) return Binding.Socket;
  if (!ParseAddress(LocalIP, Source)) return -1;
  for (const TUDPBinding& Binding : FBindings)
    if (Binding.Socket >= 0 && Binding.IP == AnyAddress) {
      NeedsSource = true;
      return Binding.Socket;
    }
  return -1;
}

size_t TUDPServer::SendBatch(const std::vector<TUDPOutgoing>& Batch) {
  std::shared_lock<std::shared_mutex> Guard(FSocketLock);
  // Tested under the lock: Deactivate clears the flag before it waits for the lock, so a sender
  // that gets in after the sockets were closed stops here.
  if (!FActive) return 0;
  struct TSlot {
    iovec Io;
    TPacketInfoControl Control;
  };
  std::vector<mmsghdr> Headers;
  std::vector<TSlot> Slots;
  // A run is flushed at SendBatchSize, so the slots the headers point into never move.
  Headers.reserve(SendBatchSize);
  Slots.reserve(SendBatchSize);
  size_t Sent = 0;
  // No socket has this number, so the first datagram always starts a new run.
  int RunSocket = -1;
  auto Flush = [&] {
    size_t Done = 0;
    while (Done < Headers.size()) {
      // sendmmsg stops at the first datagram that fails and returns the count before it; the error
      // shows when the next call starts there. Of 10 headers with the fifth refused, the calls
      // send 4, fail once, then send 5, and Sent grows by 9.
      int N = sendmmsg(RunSocket, Headers.data() + Done, static_cast<unsigned>(Headers.size() - Done),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
      if (N < 0 && errno == EINTR) continue;
      // A datagram the system refuses is skipped; the rest of the run still goes out.
      if (N <= 0) {
        ++Done;
        continue;
      }
      Done += static_cast<size_t>(N);
      Sent += static_cast<size_t>(N);
    }
    Headers.clear();
    Slots.clear();
  };
  const std::string* LastLocal = nullptr;
  int Socket = -1;
  bool NeedsSource = false;
  in_addr Source{};
  for (const TUDPOutgoing& Item : Batch) {
    if (!Item.LocalIP || !Item.To || Item.To->sin_family != AF_INET) continue;
    // Neighbours with the same local address reuse the last lookup. The strings are compared by
    // content, so equal texts at different places in memory count as the same.
    if (!LastLocal || *LastLocal != *Item.LocalIP) {
      LastLocal = Item.LocalIP;
      Socket = SocketFor(*Item.LocalIP, NeedsSource, Source);
    }
    // Skipping leaves the current run open, so datagrams for the same socket on either side of
    // this one can still share a call.
    if (Socket < 0) continue;
    // With 600 datagrams for one socket, this flushes twice at 256 and the flush after the loop
    // sends the remaining 88.
    if (Socket != RunSocket || Headers.size() == SendBatchSize) {
      if (!Headers.empty()) Flush();
      RunSocket = Socket;
    }
    TSlot& Slot = Slots.emplace_back();
    Slot.Io = iovec{const_cast<void*>(Item.Data), Item.Size};
    mmsghdr& Header = Headers.emplace_back();
    Header = mmsghdr{};
    Header.msg_hdr.msg_name = const_cast<sockaddr_in*>(Item.To);
    Header.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    Header.msg_hdr.msg_iov = &Slot.Io;
    Header.msg_hdr.msg_iovlen = 1;
    // A socket bound to all addresses would otherwise let the system pick the source address,
    // which may differ from the one the peer wrote to. The interface index stays 0, leaving that
    // choice to routing.
    if (NeedsSource) {
      Header.msg_hdr.msg_control = Slot.Control.Bytes;
      Header.msg_hdr.msg_controllen = sizeof Slot.Control.Bytes;
      cmsghdr* C = CMSG_FIRSTHDR(&Header.msg_hdr);
      C->cmsg_level = IPPROTO_IP;
      C->cmsg_type = IP_PKTINFO;
      C->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo Info{};
      Info.ipi_spec_dst = Source;
      std::memcpy(CMSG_DATA(C), &Info, sizeof Info);
    }
  }
  if (!Headers.empty()) Flush();
  return Sent;
}
