/*
 * Reads the bind addresses from the main configuration, pairs each with Port and stores the first
 * in BoundIp. Bindings stays as passed when the file cannot be opened or names no address.
 */
#include "serverbindings_u.h"

#include "serverfunctions_u.h"

TTextSetting BoundIp;

void ApplyBoundToIp(uint16_t Port, TBindings& Bindings) {
  static const char* const Section = "Main Config";
  const auto File = OpenServerIni("Start_Server");
  if (!File) return;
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
  // A lone BoundToIp moves to BoundToIp1; with neither key set, BoundIp's current value is written
  // there.
  Ini.DeleteKey(Section, "BoundToIp");
  Ini.WriteString(Section, "BoundToIp1", BoundIp.Get());
  File->Release();
}
