// Datagrams per second through the voice server's path (UDP receive thread, packet buffer, a relay
// loop in the listener's place, the send queue and the sender thread) beside a bare relay that
// only does recvfrom and sendto, measured in the same run with the same driver and datagrams.
//
//   bench_voice_relay [datagrams per round, default 200000] [in flight, default 64] [rounds, default 3]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "PacketBuffers.h"
#include "barerelay_u.h"
#include "protocolclient_u.h"
#include "relaydriver_u.h"
#include "udpsender_u.h"
#include "udpserver_u.h"

namespace {

constexpr size_t VoiceBytes = 100;

// The server's path with the smallest listener that relays: every client voice datagram goes back
// to its speaker as server voice.
class TRelayServer {
public:
  TRelayServer() {
    FUdp.AddBinding("127.0.0.1", 0);
    // A whole read batch under one hold of the buffer's lock, as the server takes it.
    FUdp.SetOnRead([this](const std::vector<TUDPDatagram>& Batch) {
      if (FBuffer.IsShutDown()) return;
      for (const TUDPDatagram& D : Batch) FReadBatch.push_back(MakePacket(D.Data, D.Size, D.Peer, D.PeerIP, D.LocalIP));
      FBuffer.ReceivePackets(FReadBatch);
    });
    FUdp.Activate();
    FSender = std::make_unique<TVXUDPSender>(1, FBuffer, FUdp);
    FSender->Resume();
    FListener = std::thread([this] { Run(); });
  }
  ~TRelayServer() {
    FBuffer.MarkThreadDone(1);
    FBuffer.MarkThreadDone(0);
    FListener.join();
    FSender->Terminate();
    FSender->WaitFor();
    FUdp.Deactivate();
  }
  uint16_t Port() const { return FUdp.BoundPort(0); }

private:
  void Run() {
    for (;;) {
      uint32_t Id = 0;
      TBufferStatus Status;
      std::unique_ptr<TPacket> P;
      FBuffer.GetNextPacket(Id, Status, P);
      if (Status == bsShutDown) return;
      if (Status == bsTimedOut || Status == bsClosed) FBuffer.RemoveConnection(Id);
      if (Status != bsPacket) continue;
      if (Id == 0 && IsControlPacket(*P) && ControlHeader(*P).Code() == CMD_cs_LoginStep1) {
        Accept(*P);
      } else if (IsVoiceC2SPacket(*P)) {
        TVoiceC2SHeader H(*P);
        FBuffer.SendPacket(NewVoiceS2CPacket(H.TargetKind(), H.Codec(), Id, H.VoiceInfo(), Id, H.VoiceCounter(),
                                             P->Memory() + VoiceC2SHeaderSize, P->Size() - VoiceC2SHeaderSize),
                           false);
      }
    }
  }
  void Accept(const TPacket& Request) {
    const uint32_t Id = ++FNextId, Key = 0xBE7C0000u + Id;
    FBuffer.AddConnection(Id, Key, Request.PeerIP, Request.PeerPort, 1, Request.LocalIP);
    auto Reply = NewControlPacket(CMD_sc_LoginStep2, 0, Id, 436 - ControlHeaderSize);
    Reply->SetI32(88, 1);
    Reply->SetU32(172, Key);
    Reply->SetU32(176, Id);
    FBuffer.SendPacket(std::move(Reply), false);
    FBuffer.SendPacket(NewCommandPacket(CMD_sc_LoginStep6, Key, Id, 280 - CommandHeaderSize), false);
  }

  TCustomPacketBuffer FBuffer{true, cfResends | cfTimeouts | 4};
  std::vector<std::unique_ptr<TPacket>> FReadBatch;  // the receive thread's
  TUDPServer FUdp{0};
  std::unique_ptr<TVXUDPSender> FSender;
  std::thread FListener;
  uint32_t FNextId = 0;
};

// Voice datagrams of one logged-in client, counter i + 1.
struct TVoiceMaker {
  uint32_t PlayerId, SessionKey;
  void operator()(uint64_t I, std::vector<uint8_t>& Out) const {
    std::vector<uint8_t> Data(VoiceBytes, static_cast<uint8_t>(I));
    auto P = NewVoiceC2SPacket(0, 3, SessionKey, PlayerId, 0, Data.data(), Data.size());
    VoiceC2SHeader(*P).SetVoiceCounter(static_cast<uint16_t>(I + 1));
    Out.assign(P->Memory(), P->Memory() + P->Size());
  }
};

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t Count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const uint64_t Window = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  const int Rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  TBareRelay Bare;
  TRelayServer Server;

  // Log in over the protocol, then drive the connection from the benchmark's own socket: the server
  // follows a connection to the address its datagrams come from.
  TProtocolClient Client({.ServerPort = Server.Port(), .KeepLog = false});
  TLoginRequest Request;
  if (Client.Login(Request, 3000).LoginResult != 1 || !Client.WaitForCommandCode(CMD_sc_LoginStep6, 3000)) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  Client.Pump(200);  // the acknowledgement of the end of login establishes the connection
  const TVoiceMaker Make{Client.PlayerId(), Client.SessionKey()};

  TClientSocket ToBare("127.0.0.1", Bare.Port());
  TClientSocket ToServer("127.0.0.1", Server.Port());
  std::vector<double> BareRates, ServerRates;
  std::printf("%-8s %-12s %10s %10s %8s %14s\n", "round", "path", "sent", "received", "seconds", "datagrams/s");
  for (int R = 1; R <= Rounds; ++R) {
    const TRelayFigures B = DriveRelay(ToBare, Count, Window, Make);
    const TRelayFigures S = DriveRelay(ToServer, Count, Window, Make);
    BareRates.push_back(B.PerSecond());
    ServerRates.push_back(S.PerSecond());
    std::printf("%-8d %-12s %10llu %10llu %8.3f %14.0f\n", R, "bare relay", (unsigned long long)B.Sent,
                (unsigned long long)B.Received, B.Seconds, B.PerSecond());
    std::printf("%-8d %-12s %10llu %10llu %8.3f %14.0f\n", R, "voice server", (unsigned long long)S.Sent,
                (unsigned long long)S.Received, S.Seconds, S.PerSecond());
  }
  const double BareMedian = Median(BareRates), ServerMedian = Median(ServerRates);
  std::printf("median: bare relay %.0f/s, voice server %.0f/s, ratio server/bare %.3f (%zu-byte voice, %llu in flight)\n",
              BareMedian, ServerMedian, BareMedian > 0 ? ServerMedian / BareMedian : 0.0,
              VoiceC2SHeaderSize + VoiceBytes, (unsigned long long)Window);
  return 0;
}
