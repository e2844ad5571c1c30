// The fields of a login request (control code 3). The listener reads them once, when the request
// arrives; an account login carries them through its account check (accountcheck_u.h) to the
// judgement of the login.
#pragma once

#include <cstdint>
#include <string>

#include "Packets.h"

inline constexpr uint8_t LoginKindAnonymous = 1;
inline constexpr uint8_t LoginKindRegistered = 2;

// TextsValid is false when a length byte is above 29.
struct TLoginFields {
  std::string Platform, OS, LoginName, LoginPassword, Nickname;
  uint16_t Version[4] = {};
  uint8_t AutoNick = 0;
  uint8_t LoginKind = 0;
  bool TextsValid = false;
  bool VersionValid() const { return !(Version[2] < 28 && Version[3] < 40); }
  bool NeedsAccountCheck() const {
    return VersionValid() && TextsValid && LoginKind == LoginKindRegistered && !LoginName.empty();
  }
};

// Request has the full size of a login request (the caller tests it).
TLoginFields ReadLoginFields(const TPacket& Request);
