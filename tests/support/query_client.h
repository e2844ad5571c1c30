#pragma once
// A query-protocol client for tests: one TCP connection to a loopback port, lines sent as raw
// bytes and replies read with a time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class TQueryClient {
public:
  // From LocalIP, a loopback address of 127.0.0.0/8, when given: a peer of an address of its own.
  explicit TQueryClient(uint16_t Port, const std::string& LocalIP = "") {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    const bool Bound = LocalIP.empty() || (::inet_pton(AF_INET, LocalIP.c_str(), &Local.sin_addr) == 1 &&
                                           ::bind(FFd, reinterpret_cast<sockaddr*>(&Local), sizeof Local) == 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FFd < 0 || !Bound || ::connect(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
      if (FFd >= 0) ::close(FFd);
      throw std::runtime_error("query connection failed");
    }
  }
  ~TQueryClient() { ::close(FFd); }
  TQueryClient(const TQueryClient&) = delete;
  TQueryClient& operator=(const TQueryClient&) = delete;

  void SendRaw(const std::string& Bytes) {
    size_t Sent = 0;
    while (Sent < Bytes.size()) {
      const ssize_t N = ::send(FFd, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
      if (N <= 0) return;
      Sent += static_cast<size_t>(N);
    }
  }
  void Send(const std::string& Line) { SendRaw(Line + "\r\n"); }

  // The next line without its CR LF; nothing when the time is up or the server closed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
      const size_t End = FBuffer.find("\r\n");
      if (End != std::string::npos) {
        std::string Line = FBuffer.substr(0, End);
        FBuffer.erase(0, End + 2);
        return Line;
      }
      if (!Fill(Deadline)) return std::nullopt;
    }
  }

  // The lines of one reply, up to and including its last line ("OK", an error line, or the
  // bare "error"); the reply stops early when the server closes or goes quiet.
  std::vector<std::string> Command(const std::string& Line) {
    Send(Line);
    return ReadReply();
  }
  std::vector<std::string> ReadReply(std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
    std::vector<std::string> Lines;
    while (auto Next = ReadLine(Timeout)) {
      Lines.push_back(*Next);
      if (*Next == "OK" || *Next == "error" || Next->rfind("ERROR, ", 0) == 0) break;
    }
    return Lines;
  }
  // The reply's last line alone.
  std::string Last(const std::string& Line) {
    const auto Lines = Command(Line);
    return Lines.empty() ? std::string("<nothing>") : Lines.back();
  }

  // True when the server closed the connection within the time, with nothing more to read.
  bool ClosedByServer(std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (Fill(Deadline)) {
    }
    return FClosed;
  }
  // Whatever arrived before the server closed (or the time ran out).
  std::string Rest() { return FBuffer; }

private:
  bool Fill(std::chrono::steady_clock::time_point Deadline) {
    if (FClosed) return false;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    pollfd P{FFd, POLLIN, 0};
    if (::poll(&P, 1, static_cast<int>(Left.count())) <= 0) return false;
    char Chunk[4096];
    const ssize_t N = ::recv(FFd, Chunk, sizeof Chunk, 0);
    if (N <= 0) {
      FClosed = true;
      return false;
    }
    FBuffer.append(Chunk, static_cast<size_t>(N));
    return true;
  }

  int FFd = -1;
  std::string FBuffer;
  bool FClosed = false;
};

// The TAB-separated values of a reply line; a TAB at the end gives an empty last value.
inline std::vector<std::string> SplitTabs(const std::string& Line) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (size_t End; (End = Line.find('\t', Start)) != std::string::npos; Start = End + 1)
    Parts.push_back(Line.substr(Start, End - Start));
  Parts.push_back(Line.substr(Start));
  return Parts;
}
