// The web commands: a document naming a command (".vxcmd"), answered by a redirect.
#include <algorithm>

#include "logdebug.h"
#include "webinterface_u.h"

void TWebInterface::Progress_COMMAND(TWebRequest& Request, TWebResponse& Response) {
  try {
    std::string Command = Request.Document.empty() ? std::string() : Request.Document.substr(1);
    std::transform(Command.begin(), Command.end(), Command.begin(), [](unsigned char C) { return std::toupper(C); });
    if (Command == "LOGOUT.VXCMD") return CommandLogout(Request, Response);
    if (Command == "LOGIN.VXCMD") return CommandLogin(Request, Response);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "Progress_COMMAND", E);
  }
}
