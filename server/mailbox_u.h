#pragma once
// The posting side of a running virtual server's command mailbox, shared by the query interface
// and the web administration: the one way another thread has a server's listener act on its
// channels and clients.
//
// A request goes through three states held in TServerRecord::MailboxState. The poster, holding
// MailboxLock, writes the request fields and moves Idle -> Posted; the listener claims it with
// Posted -> Running, carries it out, writes the reply, stores Idle and sets Event. A poster whose
// wait runs out takes its request back with Posted -> Idle, so a request that was never claimed
// is never run late; one the listener already claimed finishes on its own, and the next poster
// waits for it before writing, so the fields of two requests never mix.
#include <cstdint>
#include <functional>
#include <string>

#include "serverprivileges_u.h"

struct TServerRecord;

// Waits of the posters, in milliseconds.
inline constexpr int QueryMailboxTimeoutMs = 5000;
inline constexpr int QueryCheckTimeoutMs = 1500;  // checkserverok
inline constexpr int WebMailboxTimeoutMs = 5500;
inline constexpr int WebCheckTimeoutMs = 1500;

// The result of a request that was not carried out: the server is stopping, or its listener did
// not answer in time.
inline constexpr int32_t MailboxNotRun = -10;

struct TMailboxRequest {
  uint8_t Command = 0;  // 1 to 11
  std::string TextArg;
  std::string Requester;  // login name of the administrator the command runs for
  int32_t ID1 = 0;
  int32_t ID2 = 0;
  uint16_t PrivilegeFlags = 0;
};

struct TMailboxReply {
  int32_t Result = MailboxNotRun;
  int32_t ReplyValue = 0;
};

// One exchange: take MailboxLock, refuse at once when the server no longer runs, run UnderLock
// (settings that the command makes the listener apply are changed there), post, wake the
// listener, wait at most TimeoutMs, read the reply, let go of the lock.
TMailboxReply PostMailboxCommand(TServerRecord& Server, const TMailboxRequest& Request, int TimeoutMs,
                                 const std::function<void()>& UnderLock = {});

// The settings of a running server that query and web threads change and its listener reads
// (name, welcome message, password, maximum users, codecs, type, web addresses, permission sets)
// are guarded by the server's client-list lock, which the listener holds for every datagram and
// mailbox command. A poster changes them through this routine inside UnderLock, so that it holds
// MailboxLock too and two changes never mix; every other reader copies them through it as well.
// The poster that made a change may read it back under MailboxLock alone (to store the row), since
// every writer holds that lock too.
void UnderSettingsLock(const TServerRecord& Server, const std::function<void()>& Access);
// The running server's permission sets, copied under that lock.
TServerPrivileges CopyOfPrivileges(const TServerRecord& Server);

// The listener's side: true when a posted request was claimed and is now the listener's to run.
bool ClaimMailboxRequest(TServerRecord& Server);
// The listener's side: the claimed request is done; its reply stands in ReplyValue and Result.
void CompleteMailboxRequest(TServerRecord& Server);
