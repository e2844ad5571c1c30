// Stored form of account passwords: Argon2id strings made by libsodium's crypto_pwhash_str.
// A row of an older database may still hold its password in clear; it is recognised by not starting
// with "$argon2" and is replaced by a hash at its next successful login.
#pragma once

#include <cstddef>
#include <string>

// Logins are verified in the listener thread, which also relays voice, so one verification has to stay
// near 10 ms. With these limits it took about 8.5 ms on the build host (2.0 GHz Xeon); the next step up
// (3 passes, or 8 MiB) already costs 10 to 19 ms there.
inline constexpr unsigned long long AccountPasswordOpsLimit = 2;
inline constexpr std::size_t AccountPasswordMemLimit = 4u * 1024u * 1024u;

// A new salted hash of Password; throws std::runtime_error when libsodium cannot make one (out of memory).
std::string HashAccountPassword(const std::string& Password);

// True when Stored is in the hashed form (begins with "$argon2").
bool IsAccountPasswordHash(const std::string& Stored);

enum class TPasswordCheck { pcWrong, pcRight, pcRightNeedsRehash };

// Tests Password against a stored password column. A clear-text column is compared in constant time and
// always asks for a rehash when it matches; so does a hash made with other limits than the current ones.
TPasswordCheck CheckAccountPassword(const std::string& Stored, const std::string& Password);

// Constant-time equality of two stored password columns (the re-validation of a session: the column
// still holds what it held at login). Lengths may differ.
bool SameStoredPassword(const std::string& A, const std::string& B);
