/*
 * Entries move through two lists under one mutex: AcceptOne puts a socket and its thread into
 * FConnections, RunConnection moves them to FFinished when the event returns, and JoinFinished
 * joins and frees them. A pipe wakes the accept thread's poll when a connection ends or the server
 * stops. Shutdown runs in a fixed order: accepting ends first, then connections are closed and
 * waited for, and the sockets and pipe are closed last.
 */
#include "tcpserver_u.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace {

// How often the accept thread joins the threads of ended connections when nothing else wakes it.
constexpr int ReapIntervalMs = 1000;

// An address family other than IPv4 or IPv6 gives an empty string.
std::string PeerText(const sockaddr_storage& Address) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (Address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Address).sin_addr, Text, sizeof Text);
  else if (Address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr, Text, sizeof Text);
  return Text;
}

void Wake(int Fd) {
  const char Byte = 0;
  // The pipe does not block, so a full one makes this write fail. That loses nothing, as bytes
  // already waiting wake the poll anyway.
  if (Fd >= 0) (void)!::write(Fd, &Byte, 1);
}

}  // namespace

TTCPConnection::TTCPConnection(int Socket, std::string PeerIP) : FSocket(Socket), FPeerIP(std::move(PeerIP)) {}

// The descriptor is released only here, after the connection's thread was joined or could not be
// started.
TTCPConnection::~TTCPConnection() { ::close(FSocket); }

size_t TTCPConnection::Read(char* Buffer, size_t Size) {
  for (;;) {
    if (FClosed.load()) return 0;
    const ssize_t Got = ::recv(FSocket, Buffer, Size, 0);
    if (Got > 0) return static_cast<size_t>(Got);
    if (Got < 0 && errno == EINTR) continue;
    // An orderly end (0) and an error both land here. Size must be above 0, since recv also
    // returns 0 for an empty buffer and that would close the connection.
    Close();
    return 0;
  }
}

bool TTCPConnection::WaitReadable(int TimeoutMs) {
  pollfd Poll{FSocket, POLLIN, 0};
  for (;;) {
    if (FClosed.load()) return true;
    const int Ready = ::poll(&Poll, 1, TimeoutMs);
    // A signal restarts the wait with the full timeout, so the total can exceed TimeoutMs.
    if (Ready < 0 && errno == EINTR) continue;
    // A poll error (-1) also counts as readable, which leaves it to Read to find and report the
    // failure.
    return Ready != 0;
  }
}

bool TTCPConnection::Write(const std::string& Text) {
  size_t Sent = 0;
  while (Sent < Text.size()) {
    if (FClosed.load()) return false;
    // MSG_NOSIGNAL turns a write to a gone peer into an error instead of a SIGPIPE that would end
    // the process. send may take only part: of 10 bytes it takes 6, Sent becomes 6, and the next
    // round offers the last 4.
    const ssize_t Done = ::send(FSocket, Text.data() + Sent, Text.size() - Sent, MSG_NOSIGNAL);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) {
      Close();
      return false;
    }
    Sent += static_cast<size_t>(Done);
  }
  return true;
}

void TTCPConnection::Close() {
  // shutdown wakes a blocked recv or send but keeps the descriptor number taken, so another thread
  // still using FSocket cannot hit a newly opened file with the same number.
  if (!FClosed.exchange(true)) ::shutdown(FSocket, SHUT_RDWR);
}

TTCPServer::~TTCPServer() { Deactivate(); }

void TTCPServer::AddBinding(const std::string& IP, uint16_t Port) {
  // The accept thread reads FListeners without a lock, so the list must not change while it runs.
  if (FActive.load()) throw ETCPServer("Cannot change the bindings of an active TCP server");
  FListeners.push_back(TListener{IP, Port, -1});
}

void TTCPServer::SetOnConnection(TConnectionEvent OnConnection) {
  if (FActive.load()) throw ETCPServer("Cannot change the connection event of an active TCP server");
  FOnConnection = std::move(OnConnection);
}

void TTCPServer::CloseListeners() {
  for (TListener& Listener : FListeners)
    if (Listener.Socket >= 0) {
      ::close(Listener.Socket);
      // The -1 lets this run after a partly failed Activate and again later. IP and Port stay, so
      // the same bindings can be activated again.
      Listener.Socket = -1;
    }
  for (int* Fd : {&FWakeRead, &FWakeWrite})
    if (*Fd >= 0) {
      ::close(*Fd);
      *Fd = -1;
    }
}

void TTCPServer::Activate() {
  if (FActive.load()) return;
  if (FListeners.empty()) throw ETCPServer("TCP server without binding");
  int Wake[2];
  if (::pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0) throw ETCPServer(std::string("pipe: ") + std::strerror(errno));
  FWakeRead = Wake[0];
  FWakeWrite = Wake[1];
  for (TListener& Listener : FListeners) {
    sockaddr_storage Address{};
    socklen_t Length = 0;
    auto* V4 = reinterpret_cast<sockaddr_in*>(&Address);
    auto* V6 = reinterpret_cast<sockaddr_in6*>(&Address);
    const std::string IP = Listener.IP.empty() ? "0.0.0.0" : Listener.IP;
    if (inet_pton(AF_INET, IP.c_str(), &V4->sin_addr) == 1) {
      V4->sin_family = AF_INET;
      V4->sin_port = htons(Listener.Port);
      Length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, IP.c_str(), &V6->sin6_addr) == 1) {
      V6->sin6_family = AF_INET6;
      V6->sin6_port = htons(Listener.Port);
      Length = sizeof(sockaddr_in6);
    } else {
      CloseListeners();
      throw ETCPServer("Invalid bind address " + IP);
    }
    Listener.Socket = ::socket(Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int On = 1;
    if (Listener.Socket < 0 || ::setsockopt(Listener.Socket, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On) != 0 ||
        ::bind(Listener.Socket, reinterpret_cast<const sockaddr*>(&Address), Length) != 0 ||
        ::listen(Listener.Socket, SOMAXCONN) != 0) {
      // Saved first, because the close calls in CloseListeners may overwrite errno.
      const std::string Reason = std::strerror(errno);
      CloseListeners();
      throw ETCPServer("Could not bind socket " + IP + ":" + std::to_string(Listener.Port) + ": " + Reason);
    }
  }
  // Must precede the thread start, as AcceptLoop returns at once when it finds the flag false.
  FActive.store(true);
  // Returns once the thread runs: until then it would show the mask of a thread being made
  // (every signal blocked) to whoever looks at the process right after the start.
  std::promise<void> Running;
  std::future<void> Started = Running.get_future();
  FAcceptThread = std::thread([this, &Running] {
    Running.set_value();
    AcceptLoop();
  });
  Started.wait();
}

uint16_t TTCPServer::BoundPort(size_t Index) const {
  if (Index >= FListeners.size() || FListeners[Index].Socket < 0) return 0;
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  // Asks the socket, because Listener.Port stays 0 when the system picked the port.
  if (::getsockname(FListeners[Index].Socket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) return 0;
  return Address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(Address).sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in&>(Address).sin_port);
}

void TTCPServer::AcceptLoop() {
  std::vector<pollfd> Polls;
  // Slot 0 is the wake pipe and listeners start at 1. The set is built once, which relies on the
  // bindings being fixed while active.
  Polls.push_back(pollfd{FWakeRead, POLLIN, 0});
  for (const TListener& Listener : FListeners) Polls.push_back(pollfd{Listener.Socket, POLLIN, 0});
  while (FActive.load()) {
    // A failed poll may leave revents unset, and old values would then be taken for new events.
    for (pollfd& P : Polls) P.revents = 0;
    const int Ready = ::poll(Polls.data(), Polls.size(), ReapIntervalMs);
    if (Polls[0].revents != 0) {
      char Drain[64];
      // Empties the pipe, or the next poll would return at once. The loop ends because a read from
      // the empty non-blocking pipe fails.
      while (::read(FWakeRead, Drain, sizeof Drain) > 0) {
      }
    }
    JoinFinished();
    if (Ready <= 0 || !FActive.load()) continue;
    for (size_t I = 1; I < Polls.size(); ++I)
      if (Polls[I].revents & POLLIN) AcceptOne(Polls[I].fd);
  }
}

void TTCPServer::AcceptOne(int ListenSocket) {
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  const int Socket = ::accept4(ListenSocket, reinterpret_cast<sockaddr*>(&Address), &Length, SOCK_CLOEXEC);
  if (Socket < 0) return;
  auto Entry = std::make_unique<TEntry>();
  Entry->Connection = std::make_unique<TTCPConnection>(Socket, PeerText(Address));
  TEntry* Raw = Entry.get();
  // Held until Thread is assigned: a connection that ends at once waits for this lock in
  // RunConnection, so its entry cannot be moved and joined before it has its thread.
  const std::lock_guard<std::mutex> Guard(FLock);
  FConnections.push_back(std::move(Entry));
  try {
    Raw->Thread = std::thread(&TTCPServer::RunConnection, this, Raw);
  } catch (const std::system_error&) {
    FConnections.pop_back();  // no thread to be had: the connection closes unserved
  }
}

void TTCPServer::RunConnection(TEntry* Entry) {
  try {
    if (FOnConnection) FOnConnection(*Entry->Connection);
  } catch (...) {
    // The user's event handles its own failures; whatever still comes here ends the connection.
  }
  Entry->Connection->Close();
  const std::lock_guard<std::mutex> Guard(FLock);
  auto It = std::find_if(FConnections.begin(), FConnections.end(), [Entry](const auto& E) { return E.get() == Entry; });
  if (It != FConnections.end()) {
    // Moved rather than destroyed, since a thread cannot join itself and destroying a joinable
    // std::thread terminates the process.
    FFinished.push_back(std::move(*It));
    FConnections.erase(It);
  }
  Wake(FWakeWrite);
  FAllEnded.notify_all();
}

void TTCPServer::JoinFinished() {
  std::vector<std::unique_ptr<TEntry>> Finished;
  {
    const std::lock_guard<std::mutex> Guard(FLock);
    // Taken out so that joining happens without FLock. An ending thread holds that lock until
    // RunConnection returns, so joining under it could deadlock.
    Finished.swap(FFinished);
  }
  for (auto& Entry : Finished)
    if (Entry->Thread.joinable()) Entry->Thread.join();
}

void TTCPServer::ForEachConnectionLocked(const std::function<void(TTCPConnection&)>& Visit) {
  for (const auto& Entry : FConnections) Visit(*Entry->Connection);
}

void TTCPServer::Deactivate() {
  // Only the caller that flips the flag does the work. It must not be a connection's own thread,
  // whose entry would stay listed and keep the wait below from ending.
  if (!FActive.exchange(false)) return;
  Wake(FWakeWrite);
  // Once this thread is gone no entry can be added, so the loop below reaches every connection.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  {
    std::unique_lock<std::mutex> Guard(FLock);
    for (const auto& Entry : FConnections) Entry->Connection->Close();
    // The wait releases FLock, which the ending threads need to move their entries out.
    FAllEnded.wait(Guard, [this] { return FConnections.empty(); });
  }
  JoinFinished();
  CloseListeners();
}
