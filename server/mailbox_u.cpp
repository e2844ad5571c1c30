#include "mailbox_u.h"

#include <chrono>
#include <mutex>

#include "PacketBuffers.h"
#include "clientobject_u.h"
#include "listlock_u.h"
#include "serverrecord_u.h"

namespace {

void WriteRequest(TServerRecord& Server, const TMailboxRequest& Request) {
  Server.Command = Request.Command;
  Server.TextArg = Request.TextArg;
  Server.Requester = Request.Requester;
  Server.ID1 = Request.ID1;
  Server.ID2 = Request.ID2;
  Server.PrivilegeFlags = Request.PrivilegeFlags;
  Server.ReplyValue = 0;
  Server.Result = MailboxNotRun;
}

// A request that an earlier poster gave up on may still be running: wait for it, within the
// caller's own bound.
bool WaitUntilIdle(TServerRecord& Server, std::chrono::steady_clock::time_point Deadline) {
  while (Server.MailboxState.load(std::memory_order_acquire) != msIdle) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    Server.Event.WaitFor(static_cast<int>(Left.count()));
  }
  return true;
}

}  // namespace

TMailboxReply PostMailboxCommand(TServerRecord& Server, const TMailboxRequest& Request, int TimeoutMs,
                                 const std::function<void()>& UnderLock) {
  TMailboxReply Reply;
  const std::lock_guard<std::recursive_mutex> Guard(Server.MailboxLock);
  if (!Server.Running || !Server.PacketBuffer) return Reply;
  // One deadline covers both waits: if 2000 of 5000 ms go on an earlier request, 3000 remain for
  // this one.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  if (!WaitUntilIdle(Server, Deadline)) return Reply;
  if (UnderLock) UnderLock();
  // Must come before the post: a reset after it could erase the signal of a listener that had
  // already finished.
  Server.Event.ResetEvent();
  WriteRequest(Server, Request);
  Server.MailboxState.store(msPosted, std::memory_order_release);
  Server.PacketBuffer->SignalExternalCommand();

  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() > 0) Server.Event.WaitFor(static_cast<int>(Left.count()));
    // Checked even when no time is left, so a reply that came in with the last wait is still read.
    if (Server.MailboxState.load(std::memory_order_acquire) == msIdle) {
      Reply.Result = Server.Result;
      Reply.ReplyValue = Server.ReplyValue;
      break;
    }
    if (Left.count() <= 0) {
      // Taken back unless the listener claimed it meanwhile; then it finishes on its own and the
      // next poster waits for it.
      uint8_t Expected = msPosted;
      Server.MailboxState.compare_exchange_strong(Expected, msIdle, std::memory_order_acq_rel);
      break;
    }
  }
  Server.Event.ResetEvent();
  return Reply;
}

void UnderSettingsLock(const TServerRecord& Server, const std::function<void()>& Access) {
  if (!Server.Clients) return Access();
  const TListLock<TClients> Guard(*Server.Clients);
  Access();
}

TServerPrivileges CopyOfPrivileges(const TServerRecord& Server) {
  TServerPrivileges Privileges{};
  UnderSettingsLock(Server, [&] { Privileges = Server.Privileges; });
  return Privileges;
}

bool ClaimMailboxRequest(TServerRecord& Server) {
  uint8_t Expected = msPosted;
  return Server.MailboxState.compare_exchange_strong(Expected, msRunning, std::memory_order_acq_rel);
}

void CompleteMailboxRequest(TServerRecord& Server) {
  // Idle goes first, so a poster woken by the event finds the reply ready and does not wait again.
  Server.MailboxState.store(msIdle, std::memory_order_release);
  Server.Event.SetEvent();
}
