#pragma once
// A TCP server over POSIX sockets: one listening socket per binding, an accept thread, and one
// thread per accepted connection that runs the connection event from start to end.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class ETCPServer : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One accepted connection. Reads and writes belong to its own thread; Close may come from any.
class TTCPConnection {
public:
  TTCPConnection(int Socket, std::string PeerIP);
  ~TTCPConnection();
  TTCPConnection(const TTCPConnection&) = delete;
  TTCPConnection& operator=(const TTCPConnection&) = delete;

  const std::string& PeerIP() const { return FPeerIP; }
  // Up to Size bytes as they arrive; 0 when the peer closed, the connection was closed or failed.
  size_t Read(char* Buffer, size_t Size);
  // False when nothing arrived within TimeoutMs; true when Read has something to return (bytes,
  // or the end of the connection).
  bool WaitReadable(int TimeoutMs);
  // The whole text, or false (the connection is then closed).
  bool Write(const std::string& Text);
  // Ends reading and writing at once, also a read or write blocked in another thread.
  void Close();
  bool Closed() const { return FClosed.load(); }

  // What the server's user keeps per connection; read by other threads only under the server's
  // connection-list lock.
  void* Data = nullptr;

private:
  int FSocket;
  std::string FPeerIP;
  std::atomic<bool> FClosed{false};
};

class TTCPServer {
public:
  using TConnectionEvent = std::function<void(TTCPConnection&)>;

  TTCPServer() = default;
  ~TTCPServer();  // deactivates
  TTCPServer(const TTCPServer&) = delete;
  TTCPServer& operator=(const TTCPServer&) = delete;

  // Set while inactive. An empty IP listens on all IPv4 addresses.
  void AddBinding(const std::string& IP, uint16_t Port);
  // Runs in the connection's thread, which is already counted in the connection list; the
  // connection is closed when it returns.
  void SetOnConnection(TConnectionEvent OnConnection);

  // Binds and listens on every binding (a port in use fails) and starts the accept thread.
  // ETCPServer on failure, with nothing left open.
  void Activate();
  // Stops accepting, closes every connection and joins every thread.
  void Deactivate();
  // The port of a binding (the system's choice for port 0); 0 while inactive.
  uint16_t BoundPort(size_t Index = 0) const;

  // The connection-list lock: held while Visit walks the list, and by connections around
  // changes of what their Data points at.
  std::mutex& ConnectionsLock() { return FLock; }
  // The number of connections with a running thread; under ConnectionsLock.
  size_t ConnectionCountLocked() const { return FConnections.size(); }
  // Calls Visit for every connection; the caller holds ConnectionsLock.
  void ForEachConnectionLocked(const std::function<void(TTCPConnection&)>& Visit);

private:
  struct TListener {
    std::string IP;
    uint16_t Port = 0;
    int Socket = -1;
  };
  struct TEntry {
    std::unique_ptr<TTCPConnection> Connection;
    std::thread Thread;
  };

  void AcceptLoop();
  void AcceptOne(int ListenSocket);
  void RunConnection(TEntry* Entry);
  void JoinFinished();
  void CloseListeners();

  std::vector<TListener> FListeners;
  TConnectionEvent FOnConnection;
  std::atomic<bool> FActive{false};
  std::thread FAcceptThread;
  int FWakeRead = -1;
  int FWakeWrite = -1;

  std::mutex FLock;
  std::vector<std::unique_ptr<TEntry>> FConnections;
  std::vector<std::unique_ptr<TEntry>> FFinished;  // threads that ended and wait to be joined
  std::condition_variable FAllEnded;
};
