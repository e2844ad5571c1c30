#include "serverbindings_u.h"

#include <exception>
#include <memory>

#include "logdebug.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"

TTextSetting BoundIp;

void ApplyBoundToIp(uint16_t Port, TBindings& Bindings) {
  static const char* const Section = "Main Config";
  std::unique_ptr<TServerIniFile> File;
  try {
    File = std::make_unique<TServerIniFile>(IniFileName);
  } catch (const std::exception&) {
    if (GlobalLog)
      GlobalLog->LogFmt(lmtError, lmdAll, "SERVER", "Start_Server: unable to open server config file: %1 ",
                        {IniFileName});
    return;
  }
  TIniFile& Ini = File->Ini();
  const std::string Single = TrimText(Ini.ReadString(Section, "BoundToIp", ""));
  if (!Single.empty()) {
    Bindings = {TBinding{Single, Port}};
    BoundIp.Set(Single);
  } else {
    const std::string First = TrimText(Ini.ReadString(Section, "BoundToIp1", ""));
    if (!First.empty()) {
      BoundIp.Set(First);
      Bindings.clear();
      for (int N = 1;; ++N) {
        const std::string Address = TrimText(Ini.ReadString(Section, "BoundToIp" + std::to_string(N), ""));
        if (Address.empty()) break;
        Bindings.push_back(TBinding{Address, Port});
      }
    }
  }
  Ini.DeleteKey(Section, "BoundToIp");
  Ini.WriteString(Section, "BoundToIp1", BoundIp.Get());
  File->Release();
}
