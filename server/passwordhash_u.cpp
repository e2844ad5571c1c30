/*
 * Hashes account passwords and checks them against stored columns through libsodium.
 * CheckAccountPassword sends a hashed column to libsodium's verifier and a clear one to SameText,
 * and tells the caller when a new hash is due; it stores nothing itself.
 */
#include "passwordhash_u.h"

#include <sodium.h>

#include <stdexcept>
#include <string_view>

namespace {

void RequireSodium()
{
  // Runs once even with several threads; sodium_init returns 1 if the library was set up already,
  // which also counts as ready.
  static const bool Ready = sodium_init() >= 0;
  if (!Ready)
    throw std::runtime_error("libsodium could not be initialised");
}

// Equal-length digests let sodium_memcmp compare texts of any length without an early exit.
bool SameText(std::string_view A, std::string_view B)
{
  RequireSodium();
  unsigned char DigestA[crypto_generichash_BYTES];
  unsigned char DigestB[crypto_generichash_BYTES];
  crypto_generichash(DigestA, sizeof DigestA, reinterpret_cast<const unsigned char*>(A.data()), A.size(), nullptr, 0);
  crypto_generichash(DigestB, sizeof DigestB, reinterpret_cast<const unsigned char*>(B.data()), B.size(), nullptr, 0);
  return sodium_memcmp(DigestA, DigestB, sizeof DigestA) == 0;
}

}  // namespace

std::string HashAccountPassword(const std::string& Password)
{
  RequireSodium();
  char Out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(Out, Password.data(), Password.size(), AccountPasswordOpsLimit, AccountPasswordMemLimit) != 0)
    throw std::runtime_error("password hash could not be computed");
  return std::string(Out);
}

bool IsAccountPasswordHash(const std::string& Stored)
{
  return Stored.starts_with("$argon2");
}

TPasswordCheck CheckAccountPassword(const std::string& Stored, const std::string& Password)
{
  RequireSodium();
  if (!IsAccountPasswordHash(Stored))
    return SameText(Stored, Password) ? TPasswordCheck::pcRightNeedsRehash : TPasswordCheck::pcWrong;
  // c_str() would end at an embedded NUL and verify only the part before it, so such a column is
  // refused.
  if (Stored.find('\0') != std::string::npos ||
      crypto_pwhash_str_verify(Stored.c_str(), Password.data(), Password.size()) != 0)
    return TPasswordCheck::pcWrong;
  if (crypto_pwhash_str_needs_rehash(Stored.c_str(), AccountPasswordOpsLimit, AccountPasswordMemLimit) != 0)
    return TPasswordCheck::pcRightNeedsRehash;
  return TPasswordCheck::pcRight;
}

bool SameStoredPassword(const std::string& A, const std::string& B)
{
  // Compares the columns as text: two hashes of one password differ by salt and are unequal.
  return SameText(A, B);
}
