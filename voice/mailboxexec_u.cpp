// The listener's side of the command mailbox: the request that another thread posted and the
// listener claimed is carried out here, between two datagrams, with the client-list and
// channel-list locks held.
#include <exception>

#include "mailbox_u.h"
#include "serverrecord_u.h"
#include "udplistener_u.h"

namespace {
constexpr int32_t CheckServerOKAnswer = 815;
}

void TVXUDPListener::ClearExternalRequest() {
  Server->Command = 0;
  Server->TextArg.clear();
  Server->Requester.clear();
  Server->ID1 = 0;
  Server->ID2 = 0;
  Server->PrivilegeFlags = 0;
}

void TVXUDPListener::ClearExternalReply() {
  Server->ReplyValue = 0;
  Server->Result = 0;
}

void TVXUDPListener::ProcessExternalCommand() {
  ClearExternalReply();
  Server->Result = MailboxNotRun;
  switch (Server->Command) {
    case 9: ExternalCommand_CheckServerOK(); break;
    default: break;
  }
  ClearExternalRequest();
  // Completing releases the poster, whatever a handler did.
  CompleteMailboxRequest(*Server);
}

void TVXUDPListener::ExternalCommand_CheckServerOK() {
  try {
    Server->Result = CheckServerOKAnswer;
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_CheckServerOK", E);
  }
}
