/*
 * Keeps the records of connected clients in a list keyed by player id, and creates, frees and
 * mutes single records. A caller takes the lock, draws a session key and a player id, writes both
 * into a new record and adds it. The lock must span all of this, since neither id is reserved
 * until the record is listed. Removal only unlinks a record, which is then freed separately.
 */
#include "clientobject_u.h"

#include <sodium.h>

#include <limits>
#include <stdexcept>

#include "logdebug.h"

namespace {

const char* const LogCategory = "CLIENT";

void LogRoutineFailure(const char* Routine, const std::exception& E) { LogException(LogCategory, Routine, E); }

}  // namespace

void TClientRecord::SetNewPassword(const std::string& ClearText) {
  Password = TShortText(ClearText).str();
  PasswordToHash = true;
}

// sodium_init returns 1 when the library is already initialised, so several lists can each call
// it; only a negative result stops construction.
TClients::TClients(int32_t ServerID, TCustomStorage* Storage) : ServerID(ServerID), Storage(Storage) {
  // Session keys come from the system's secure random source; a guessable key would let a
  // stranger speak for a connected client.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

TClients::~TClients() { Clients.Clear(); }

void TClients::LogFailure(const char* Operation, const std::exception& E) const {
  LogException(LogCategory, "SID: " + std::to_string(ServerID) + " " + Operation, E);
}

// The key is read from PlayerId here, so that field must be final beforehand: if it changed later,
// DeleteClient would no longer find the record.
bool TClients::AddClient(TClientRecord* Client) {
  if (!Client) return false;
  try {
    Clients.Add(Client, Client->PlayerId);
    return true;
  } catch (const std::exception& E) {
    LogFailure("AddClient", E);
    return false;
  }
}

void TClients::DeleteClient(TClientRecord* Client) {
  if (!Client) return;
  // The throw lands in the handler below, so a mismatch is only logged and the caller gets no sign
  // of it.
  try {
    // Only this very record: another record under the same id is not the caller's to remove.
    if (Clients.Find(Client->PlayerId) != Client)
      throw std::invalid_argument("Item nr " + std::to_string(Client->PlayerId) + " does not exist");
    Clients.Remove(Client->PlayerId);
  } catch (const std::exception& E) {
    LogFailure("DeleteClient", E);
  }
}

TClientRecord* TClients::GetClientById(int32_t PlayerId) const { return Clients.Find(PlayerId); }

TClientRecord* TClients::GetClientByNickName(const std::string& NickName) const {
  for (int I = 0; I < Clients.Count(); ++I) {
    TClientRecord* Client = Clients.Items(I);
    if (Client->Nickname == NickName) return Client;
  }
  return nullptr;
}

bool TClients::isLoggedIn(const std::string& LoginName) const {
  // Records without a login name hold an empty one and would otherwise match.
  if (LoginName.empty()) return false;
  for (int I = 0; I < Clients.Count(); ++I)
    if (Clients.Items(I)->LoginName == LoginName) return true;
  return false;
}

int32_t TClients::GetNewConnectionID() const {
  constexpr uint32_t KeyRange = 16777215;  // keys 0 to 16777214
  for (;;) {
    const auto Key = static_cast<int32_t>(randombytes_uniform(KeyRange));
    bool Taken = false;
    // A key already held leads to a fresh random draw, not to the next number, so keys stay
    // unpredictable.
    for (int I = 0; I < Clients.Count() && !Taken; ++I) Taken = Clients.Items(I)->SessionKey == Key;
    if (!Taken) return Key;
  }
}

int32_t TClients::GetNewPlayerID() {
  // A server that never empties would run the counter past its end: it starts again at 1
  // and passes over the ids still held.
  do {
    // With the counter at 5 and ids 6 and 7 held, the result is 8. The test for the maximum comes
    // before the addition, which would otherwise overflow.
    LastPlayerId = LastPlayerId == std::numeric_limits<int32_t>::max() ? 1 : LastPlayerId + 1;
  } while (Clients.Exists(LastPlayerId));
  return LastPlayerId;
}

void TClients::ResetPlayerID() { LastPlayerId = 0; }

void TClients::Lock() { CriticalSection.lock(); }

// The mutex is recursive: a thread that locked twice must unlock twice before others get in.
void TClients::Unlock() { CriticalSection.unlock(); }

TClientRecord* NewClient() {
  try {
    return new TClientRecord;
  } catch (const std::exception& E) {
    LogRoutineFailure("NewClient", E);
    return nullptr;
  }
}

// A listed record must go through DeleteClient first, or the list keeps a dangling pointer.
void FreeAndClearClient(TClientRecord*& Client) {
  delete Client;
  Client = nullptr;
}

bool AddToPlayerMuteList(TClientRecord* Client, int32_t PlayerId) {
  if (!Client || Client->MuteList.Exists(PlayerId)) return false;
  try {
    // The stored item is null, so membership has to be tested with Exists; Find could not tell a
    // muted id from an absent one.
    Client->MuteList.Add(nullptr, PlayerId);
    return true;
  } catch (const std::exception& E) {
    LogRoutineFailure("AddToPlayerMuteList", E);
    return false;
  }
}

bool RemoveFromPlayerMuteList(TClientRecord* Client, int32_t PlayerId) {
  // True means nothing was removed, which includes a null Client.
  if (!Client || !Client->MuteList.Exists(PlayerId)) return true;
  Client->MuteList.Remove(PlayerId);
  return false;
}

bool IsInPlayerMuteList(const TClientRecord* Client, int32_t PlayerId) {
  return Client && Client->MuteList.Exists(PlayerId);
}
