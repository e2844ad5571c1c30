#include "serverstartup_u.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "badnames_u.h"
#include "datetime_u.h"
#include "globalstorage_u.h"
#include "logdebug.h"
#include "serverbindings_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"
#include "tcpquery_u.h"
#include "version_u.h"
#include "webinterface_u.h"
#include "virtualserverstartup_u.h"
#include "webpost_u.h"

namespace {

// The web administration; nullptr while it is off.
std::unique_ptr<TWebInterface> WebInterface;

// Starts the web administration when it is on; a failed start switches it off for this run.
void StartWebInterface() {
  const int32_t Port = MainConfigSettings.HTTPServerPort.Get();
  if (!MainConfigSettings.HTTPServerEnabled.Get() || Port <= 0) return;
  WebInterface = std::make_unique<TWebInterface>(*GlobalStorage);
  if (!WebInterface->Start(Port, HttpDocsDir)) {
    WebInterface.reset();
    MainConfigSettings.HTTPServerEnabled.Set(false);
  }
}

// The server-list announcement; nullptr before the start-up made it.
std::unique_ptr<TWebPost> WebPost;

void LogInfo(const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(lmtAll, lmdInfo, "server", Text);
}

void LogConfigError(const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(lmtError, lmdAll, "SERVER", Text);
}

// Paths, log, version and the process-wide state back to a clean start.
void PrepareProcess() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  ProcessStartTime = Now();
  InitVersionSuffix();
  ParseCommandLine();
  FillDefaultPaths();
  if (!GlobalLog) InitLog(IniFileName, "Debug", LogFileName);
  LogInfo("Server init initialized");
  LogInfo("Server version: " + VersionText());

  BadNames.reset();
  ResetBasicSettings();
  BoundIp.Set("");
}

// server.ini stays open, under IniLock, until the start-up is through.
std::unique_ptr<TServerIniFile> OpenServerConfig() {
  try {
    return std::make_unique<TServerIniFile>(IniFileName);
  } catch (const std::exception&) {
    if (GlobalLog)
      GlobalLog->LogFmt(lmtError, lmdAll, "SERVER", "Start_Server: unable to open server config file: %1 ",
                        {IniFileName});
    return nullptr;
  }
}

// Reads the process-wide settings and writes them back, so that the file holds every key.
bool LoadBasicSettings(TServerIniFile& Config) {
  try {
    ReadBasicSettings(Config.Ini());
  } catch (const std::exception&) {
    LogConfigError("Start_Server: error in config file");
    return false;
  }
  SaveBasicSettings(&Config.Ini());
  return true;
}

}  // namespace

bool Start_Server() {
  PrepareProcess();
  BadNames = LoadBadNames(BadNamesFileName);

  const std::unique_ptr<TServerIniFile> Config = OpenServerConfig();
  if (!Config) return false;
  if (!OpenGlobalStorage(Config->Ini()) || !LoadBasicSettings(*Config)) {
    Config->Release();
    return false;
  }
  // Written back before the servers start: their bind-address rewrite must not be overwritten by
  // this older copy of the file.
  Config->Release();
  if (!StartVirtualServers()) return false;
  StartWebInterface();
  StartTCPQuery(GlobalStorage.get());
  WebPost = std::make_unique<TWebPost>();

  LogInfo("Server init finished");
  return true;
}

void Stop_Server() {
  LogInfo("Server shutdown initialized");
  // A server still starting in another thread uses the registry and the storage freed below.
  CloseVirtualServerList();
  StopVirtualServer(0);
  WebInterface.reset();
  WebPost.reset();
  StopTCPQuery();
  VirtualServerList.reset();
  FreeGlobalStorage();
  BadNames.reset();
  // Threads that were just told to end get time to finish before the log closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  if (GlobalLog) {
    GlobalLog->Log(lmtAll, lmdInfo, "server", "Server shutdown finished");
    FreeLog();
  }
}
