/*
 * Copies a login request's texts, version numbers and two option bytes from fixed offsets into one
 * struct, without judging them beyond text lengths.
 */
#include "loginfields_u.h"

#include "wiretext_u.h"

namespace {

constexpr size_t ReqPlatform = 20, ReqOS = 50, ReqVersion = 80, ReqAutoNick = 88, ReqLoginKind = 89,
                 ReqLoginName = 90, ReqPassword = 120, ReqNickname = 150;

}  // namespace

TLoginFields ReadLoginFields(const TPacket& Request) {
  TLoginFields F;
  F.TextsValid = ReadShortTextField(Request, ReqPlatform, F.Platform);
  // The read stands left of && so that it runs even after an earlier text failed; otherwise later
  // fields would stay empty.
  F.TextsValid = ReadShortTextField(Request, ReqOS, F.OS) && F.TextsValid;
  F.TextsValid = ReadShortTextField(Request, ReqLoginName, F.LoginName) && F.TextsValid;
  F.TextsValid = ReadShortTextField(Request, ReqPassword, F.LoginPassword) && F.TextsValid;
  F.TextsValid = ReadShortTextField(Request, ReqNickname, F.Nickname) && F.TextsValid;
  for (size_t I = 0; I < 4; ++I) F.Version[I] = Request.U16(ReqVersion + 2 * I);
  F.AutoNick = Request.U8(ReqAutoNick);
  F.LoginKind = Request.U8(ReqLoginKind);
  return F;
}
