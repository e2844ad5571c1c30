/*
 * Hashes the fields of a login request, keeps one accepted login per player id with its own copy
 * of the reply, and finds a repeat by comparing port, address and digest.
 */
#include "loginrepeats_u.h"

#include <sodium.h>

TLoginRequestDigest DigestLoginRequest(const TPacket& Request) {
  static const bool SodiumReady [[maybe_unused]] = sodium_init() >= 0;
  TLoginRequestDigest Digest{};
  // A request no longer than its header counts as 0 fields; the unsigned subtraction would
  // otherwise wrap to a huge length.
  const size_t Fields = Request.Size() > ControlHeaderSize ? Request.Size() - ControlHeaderSize : 0;
  crypto_generichash(Digest.data(), Digest.size(), Request.Memory() + ControlHeaderSize, Fields, nullptr, 0);
  return Digest;
}

void TLoginRepeats::Remember(uint32_t PlayerId, const TPacket& Request, const TLoginRequestDigest& Digest,
                             const TPacket& Reply) {
  TAcceptedLogin& Login = FLogins[PlayerId];
  Login.PeerIP = Request.PeerIP;
  Login.PeerPort = Request.PeerPort;
  Login.Digest = Digest;
  // A second login under the same id replaces the first.
  Login.Reply = MakePacket(Reply.Memory(), Reply.Size(), Reply.PeerIP, Reply.PeerPort, Reply.LocalIP);
}

uint32_t TLoginRepeats::FindRepeat(const TPacket& Request, const TLoginRequestDigest& Digest,
                                   std::unique_ptr<TPacket>& Reply) {
  for (const auto& [PlayerId, Login] : FLogins) {
    if (Login.PeerPort != Request.PeerPort || Login.PeerIP != Request.PeerIP || Login.Digest != Digest) continue;
    // The stored reply stays, so a further repeat can be answered too.
    Reply = MakePacket(Login.Reply->Memory(), Login.Reply->Size(), Login.Reply->PeerIP, Login.Reply->PeerPort,
                       Login.Reply->LocalIP);
    return PlayerId;
  }
  return 0;
}
