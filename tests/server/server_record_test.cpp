#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "serverrecord_u.h"

// The mailbox as its two sides use it: the requester holds MailboxLock from its first write to
// reading Result; the executing side never takes the lock and answers through Event.
TEST(ServerRecord, MailboxExchangeBetweenRequesterAndExecutor) {
  TServerRecord Rec;
  EXPECT_FALSE(Rec.Running);
  EXPECT_EQ(Rec.Command, 0);
  std::thread Executor;
  {
    std::lock_guard<std::recursive_mutex> Guard(Rec.MailboxLock);
    Rec.Command = 9;
    Rec.TextArg = std::string(300, 'a');  // cut to its capacity
    Executor = std::thread([&Rec] {
      Rec.Result = Rec.Command == 9 && Rec.TextArg.size() == 255 ? 815 : -50;
      Rec.Command = 0;
      Rec.Event.SetEvent();
    });
    ASSERT_EQ(Rec.Event.WaitFor(5000), ewSignaled);
    EXPECT_EQ(Rec.Result, 815);
    EXPECT_EQ(Rec.Command, 0);
  }
  Executor.join();
}
