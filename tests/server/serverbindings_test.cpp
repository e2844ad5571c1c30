/*
 * Checks how the listening addresses in the ini file become the server's bindings and how the port
 * test uses the same settings. Each test rewrites the file named by the global IniFileName and
 * then calls the code, which finds the file through that global. ApplyBoundToIp also leaves the
 * first address in the global BoundIp, so the fixture clears both globals.
 */
#include "serverbindings_u.h"

#include <gtest/gtest.h>

#include "inifile.h"
#include "loopback_socket.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "test_dir.h"

namespace {

class BindingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    IniFileName = Dir.File("server.ini");
    BoundIp.Set("");
  }
  void TearDown() override {
    IniFileName.clear();
    BoundIp.Set("");
  }
  TTestDir Dir;
};

TEST_F(BindingsTest, ConfiguredAddressesBecomeBindingsAndTheFileIsRewritten) {
  struct TCase {
    const char* Ini;
    TBindings Bindings;  // expected
    const char* BoundToIp1;
  };
  const TBindings Untouched = {TBinding{"198.51.100.9", 1}};
  // In the first row BoundToIp wins over BoundToIp1 and takes over its key. In the second the
  // value is trimmed, and the empty BoundToIp3 ends the list, so BoundToIp4 is not used.
  const TCase Cases[] = {
      {"[Main Config]\nBoundToIp=192.0.2.1\nBoundToIp1=192.0.2.2\n", {{"192.0.2.1", 4000}}, "192.0.2.1"},
      {"[Main Config]\nBoundToIp1= 192.0.2.1 \nBoundToIp2=192.0.2.2\nBoundToIp3=\nBoundToIp4=192.0.2.4\n",
       {{"192.0.2.1", 4000}, {"192.0.2.2", 4000}}, "192.0.2.1"},
      {"", Untouched, ""},  // no address: all addresses, the bindings as they were
  };
  for (const auto& C : Cases) {
    BoundIp.Set("");
    WriteFile(IniFileName, C.Ini);
    TBindings Bindings = Untouched;
    ApplyBoundToIp(4000, Bindings);
    EXPECT_EQ(Bindings, C.Bindings) << C.Ini;
    const TIniFile Ini(IniFileName);
    EXPECT_FALSE(Ini.ValueExists("Main Config", "BoundToIp")) << C.Ini;
    EXPECT_TRUE(Ini.ValueExists("Main Config", "BoundToIp1")) << C.Ini;
    // The fallback "?" tells a missing key from one that was written with an empty value, as in
    // the last row.
    EXPECT_EQ(Ini.ReadString("Main Config", "BoundToIp1", "?"), C.BoundToIp1) << C.Ini;
    EXPECT_EQ(BoundIp.Get(), C.BoundToIp1) << C.Ini;
  }
}

TEST_F(BindingsTest, UnreadableConfigChangesNothing) {
  IniFileName = Dir.Path().string();  // a directory cannot be read as a file
  TBindings Bindings = {TBinding{"192.0.2.7", 5}};
  ApplyBoundToIp(4000, Bindings);
  EXPECT_EQ(Bindings, (TBindings{{"192.0.2.7", 5}}));
}

TEST_F(BindingsTest, PortTestSeesAListeningSocketAtEveryConfiguredAddress) {
  TLoopbackSocket Listener(true);
  const uint16_t Port = Listener.Port();
  const char* const Configs[] = {"", "[Main Config]\nBoundToIp=127.0.0.1\n", "[Main Config]\nBoundToIp1=127.0.0.1\n"};
  for (const char* Config : Configs) {
    WriteFile(IniFileName, Config);
    EXPECT_FALSE(IsTCPPortFree(Port)) << Config;
  }
  // The same port and settings must now pass, which shows that the listener alone caused the
  // refusals above.
  Listener.Close();
  for (const char* Config : Configs) {
    WriteFile(IniFileName, Config);
    EXPECT_TRUE(IsTCPPortFree(Port)) << Config;
  }
}

TEST_F(BindingsTest, PortTestFailsForBindingsNoServerCouldOpen) {
  const char* const Configs[] = {
      "[Main Config]\nBoundToIp=192.0.2.1\n",                          // not a local address
      "[Main Config]\nBoundToIp=not-an-address\n",
      "[Main Config]\nBoundToIp1=127.0.0.1\nBoundToIp2=127.0.0.1\n",  // all bindings are open at once
  };
  TLoopbackSocket Probe(false);
  const uint16_t Port = Probe.Port();
  // Closed before the checks, so a refusal comes from the configured bindings and not from this
  // socket.
  Probe.Close();
  for (const char* Config : Configs) {
    WriteFile(IniFileName, Config);
    EXPECT_FALSE(IsTCPPortFree(Port)) << Config;
  }
}

}  // namespace
