// Accepted logins whose client has not yet asked to enter the server (command 5). On a lossy
// network the login reply can be lost, and the client then sends its login request again: the same
// request from the same address and port is that client's own repeat and gets the same reply
// again, instead of being judged as a second login that finds its own nickname taken.
//
// Owned and used by the listener thread alone; no lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Packets.h"

// A digest of the fields of a login request (everything after the control header), so that a
// repeat is recognised without keeping the password it carries.
using TLoginRequestDigest = std::array<uint8_t, 32>;
TLoginRequestDigest DigestLoginRequest(const TPacket& Request);

class TLoginRepeats {
public:
  // The login of PlayerId was accepted with Reply for Request, whose digest is Digest.
  void Remember(uint32_t PlayerId, const TPacket& Request, const TLoginRequestDigest& Digest, const TPacket& Reply);
  // The player id whose accepted login Request (of digest Digest) repeats (same address, port and
  // fields), with a copy of its reply in Reply; 0 when it repeats none.
  uint32_t FindRepeat(const TPacket& Request, const TLoginRequestDigest& Digest, std::unique_ptr<TPacket>& Reply);
  // The client entered the server, or its connection is gone.
  void Forget(uint32_t PlayerId) { FLogins.erase(PlayerId); }

private:
  struct TAcceptedLogin {
    std::string PeerIP;
    uint16_t PeerPort = 0;
    TLoginRequestDigest Digest{};
    std::unique_ptr<TPacket> Reply;
  };
  std::map<uint32_t, TAcceptedLogin> FLogins;
};
