// UDP server of one virtual server over POSIX sockets: one socket per binding on one port, one
// receive thread that waits on all of them at once, reads what is waiting in batches (recvmmsg) and
// hands each batch of datagrams, with their peers and the local address they arrived on, to the
// read event; sending from the binding of a local address, one datagram or a batch (sendmmsg).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class EUDPServer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One received datagram; Data is valid only during the read event.
struct TUDPDatagram {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  std::string PeerIP;
  uint16_t PeerPort = 0;
  std::string LocalIP;  // the address the datagram was sent to, also on a binding to all addresses
  sockaddr_in Peer{};   // PeerIP and PeerPort as the socket gave them
};

// One datagram of a batch to send: from the binding of LocalIP (as SendFrom) to To.
struct TUDPOutgoing {
  const std::string* LocalIP = nullptr;
  const sockaddr_in* To = nullptr;
  const void* Data = nullptr;
  size_t Size = 0;
};

struct TUDPBinding {
  std::string IP;  // dotted IPv4; "0.0.0.0" listens on all addresses
  uint16_t Port = 0;
  int Socket = -1;
};

class TUDPServer {
 public:
  // A batch of datagrams read from one socket in one go; valid only during the call.
  using TReadBatchEvent = std::function<void(const std::vector<TUDPDatagram>&)>;

  // DefaultPort is used when no binding is added: one binding on all addresses.
  explicit TUDPServer(uint16_t DefaultPort);
  ~TUDPServer();  // deactivates
  TUDPServer(const TUDPServer&) = delete;
  TUDPServer& operator=(const TUDPServer&) = delete;

  // Bindings and the read event are set while inactive.
  void AddBinding(const std::string& IP, uint16_t Port);
  void ClearBindings();
  void SetOnRead(TReadBatchEvent OnRead);

  // Binds every binding (no address reuse: a port in use fails) and starts the receive thread.
  // EUDPServer on failure, with nothing left open.
  void Activate();
  // Stops and joins the receive thread and closes the sockets; never hangs.
  void Deactivate();
  bool Active() const { return FActive.load(); }

  size_t BindingCount() const { return FBindings.size(); }
  const std::string& BindingIP(size_t Index) const { return FBindings.at(Index).IP; }
  // The port a binding is bound to (the system's choice for port 0); 0 while inactive.
  uint16_t BoundPort(size_t Index = 0) const;

  // Sends from the binding whose address equals LocalIP exactly; failing that, from a binding on
  // all addresses with LocalIP as the source address. False when no binding fits or the send failed.
  bool SendFrom(const std::string& LocalIP, const std::string& PeerIP, uint16_t PeerPort, const void* Data,
                size_t Size);
  // Sends every datagram of the batch by the rule of SendFrom, consecutive ones from one binding in
  // one system call; a datagram whose local address fits no binding, or that the system refuses,
  // is skipped. Returns the number sent.
  size_t SendBatch(const std::vector<TUDPOutgoing>& Batch);

 private:
  struct TReadSlots;
  void ReceiveLoop();
  // False when the socket had nothing to read.
  bool ReadBatch(const TUDPBinding& Binding, TReadSlots& Slots, std::vector<TUDPDatagram>& Batch);
  // The socket a datagram from LocalIP leaves by, and whether it needs LocalIP as its source
  // address (a binding on all addresses); -1 when none fits.
  int SocketFor(const std::string& LocalIP, bool& NeedsSource, in_addr& Source) const;
  void CloseAll();

  uint16_t FDefaultPort;
  std::vector<TUDPBinding> FBindings;
  TReadBatchEvent FOnRead;
  std::atomic<bool> FActive{false};
  std::thread FReceiveThread;
  int FWakeRead = -1;
  int FWakeWrite = -1;
  // Senders share it; Deactivate takes it alone to close the sockets.
  mutable std::shared_mutex FSocketLock;
};
