// libFuzzer target over the packet buffer's receive and send paths: arbitrary bytes from
// arbitrary addresses, against one established connection and one still logging in.
//
// Input: records of [op byte][length, 2 bytes little-endian][bytes]. Op bits:
//   0 hand the bytes to SendPacket instead of ReceivePacket   1 with close-after
//   2 write the connection's session key and player id at offsets 4 and 8
//   3 use the connection still logging in instead of the established one
//   4 stamp a right CRC (so that the fuzzer gets past the check)   5-7 peer port
// After every record the sender side is asked for what it has to send.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PacketBuffers.h"

namespace {
constexpr uint32_t EstablishedId = 1, EstablishedKey = 0x11111111;
constexpr uint32_t LoggingInId = 2, LoggingInKey = 0x22222222;

std::unique_ptr<TPacket> Datagram(uint8_t Op, const uint8_t* Data, size_t Size) {
  auto P = MakePacket(Data, Size, "127.0.0.1", static_cast<uint16_t>(5000 + (Op >> 5)), "127.0.0.1");
  if ((Op & 4) && Size >= 12) {
    const bool LoggingIn = Op & 8;
    P->SetU32(4, LoggingIn ? LoggingInKey : EstablishedKey);
    P->SetU32(8, LoggingIn ? LoggingInId : EstablishedId);
  }
  if ((Op & 16) && (IsCommandPacket(*P) || IsControlPacket(*P))) SetPacketCRC(*P);
  return P;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TCustomPacketBuffer Buffer(true, cfResends | cfTimeouts | 4);
  Buffer.AddConnection(EstablishedId, EstablishedKey, "127.0.0.1", 5000, 1, "127.0.0.1");
  Buffer.AddConnection(LoggingInId, LoggingInKey, "127.0.0.1", 5001, 1, "127.0.0.1");
  Buffer.Lock();
  Buffer.FindConnection(EstablishedId)->State = csEstablished;
  Buffer.Unlock();
  Buffer.SetConnectionBandwidth(EstablishedId, Size % 3 == 0 ? 8 : 0);

  size_t At = 0;
  while (At + 3 <= Size) {
    const uint8_t Op = Data[At];
    size_t Length = Data[At + 1] | (Data[At + 2] << 8);
    At += 3;
    if (Length > Size - At) Length = Size - At;
    auto P = Datagram(Op, Data + At, Length);
    At += Length;
    if (Op & 1) {
      try {
        Buffer.SendPacket(std::move(P), Op & 2);
      } catch (const EPacket&) {      // a datagram of no kind
      } catch (const EFIFOList&) {    // a full send queue
      }
    } else {
      Buffer.ReceivePacket(std::move(P));
    }
    for (int I = 0; I < 4 && Buffer.GetPacket(0); ++I) {
    }
  }
  Buffer.MarkThreadDone(1);
  Buffer.MarkThreadDone(0);
  return 0;
}
