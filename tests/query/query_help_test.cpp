// The help files of the query interface against the commands: every command has one, and each
// file's usage line names the parameters as its command reads them. The counts of the table are
// held against the running commands too, so that neither side can drift from the other.
//
// Usage lines: "usage: " and the command word, then one <name> per parameter the command needs
// and one [name] per parameter it may take; "..." at the end of a name stands for any number of
// words from there on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "in_process_query.h"
#include "temp_dir.h"

namespace {

constexpr int AnyNumber = -1;

// What a session holds before the probe: the probes of sel, login and slogin must find no
// selection or no login of their own.
enum class TProbeSetup { SuperadminWithServer, Nothing, ServerOnly };

struct TCommandParams {
  const char* Word;
  int Least;          // fewer answer "invalid paramcount"
  int Most;           // the parameters it reads; AnyNumber for a free text
  bool RefusesMore;   // more than Most answer "invalid paramcount"; otherwise they are ignored
  TProbeSetup Setup = TProbeSetup::SuperadminWithServer;
};

const std::vector<TCommandParams>& Commands() {
  using P = TProbeSetup;
  static const std::vector<TCommandParams> Table = {
      {"banlist", 0, 0, false},         {"banadd", 1, 2, false},
      {"bandel", 1, 1, true},           {"banclear", 0, 0, false},
      {"banplayer", 1, 2, false},       {"sl", 0, 0, false},
      {"pl", 0, 1, false},              {"cl", 0, 1, false},
      {"ver", 0, 0, false},             {"sel", 1, 1, false, P::Nothing},
      {"gi", 0, 0, false},              {"si", 0, 1, false},
      {"msg", 1, AnyNumber, false},     {"msgu", 2, AnyNumber, false},
      {"msgall", 1, AnyNumber, false},  {"login", 2, 2, true, P::ServerOnly},
      {"slogin", 2, 2, true, P::Nothing}, {"sppriv", 3, 3, false},
      {"kick", 1, AnyNumber, false},    {"removeclient", 1, AnyNumber, false},
      {"fp", 1, 1, true},               {"dbfp", 1, AnyNumber, false},
      {"pi", 1, 1, true},               {"dbpi", 1, 1, true},
      {"gapl", 0, 1, false},            {"fc", 1, 1, true},
      {"ci", 1, 1, true},               {"dbci", 1, 1, true},
      {"mptc", 2, 2, true},             {"serverstart", 1, 1, true},
      {"serverstop", 0, 1, false},      {"serveradd", 1, 1, true},
      {"serverdel", 1, 1, true},        {"serverset", 2, AnyNumber, false},
      {"dbserverlist", 0, 0, false},    {"globalset", 2, AnyNumber, false},
      {"dbuseradd", 4, 4, false},       {"dbuserdel", 1, 1, false},
      {"dbuserchangepw", 3, 3, false},  {"dbuserchangeattribs", 2, 2, true},
      {"dbuserlist", 0, 0, false},      {"dbuserid", 1, 1, true},
      {"dbsuseradd", 3, 3, false},      {"dbsuserdel", 1, 1, true},
      {"dbsuserchangepw", 3, 3, false}, {"dbsuserlist", 0, 0, false},
      {"checkserverok", 0, 0, false},   {"rehash", 0, 0, false},
      {"help", 0, 1, false},            {"dccl", 0, 0, false},
      {"log", 0, 1, false},             {"logfind", 1, AnyNumber, false},
      {"logmark", 1, AnyNumber, false}, {"lc", 0, 0, false},
      {"ki", 2, AnyNumber, false},      {"channelset", 2, 2, true},
      {"sql", 0, AnyNumber, false},     {"quit", 0, 0, false},
  };
  return Table;
}

const std::filesystem::path DocsDir = std::filesystem::path(VX_SOURCE_DIR) / "tcpquerydocs";

// The commands that take their server from the selection before their port parameter: with a
// server selected they act on it, whatever port they are given. Their help texts say so in these
// words, and the handlers are held to it below.
const std::set<std::string> SelectionBeforePort = {"cl", "gapl", "pl", "serverstop", "si"};
constexpr const char* SelectionNote = "With a server selected, it acts on the selected server, whatever port it is given.";

struct TUsage {
  int Least = 0;
  int Most = 0;
};

// The counts a usage line names after its command word; nothing when the line is malformed.
std::optional<TUsage> ParseUsage(const std::string& Line, const std::string& Word) {
  const std::string Head = "usage: " + Word;
  if (Line.compare(0, Head.size(), Head) != 0) return std::nullopt;
  TUsage Usage;
  for (size_t At = Head.size(); At < Line.size();) {
    if (Line[At] == ' ') {
      ++At;
      continue;
    }
    const bool Needed = Line[At] == '<';
    if (!Needed && Line[At] != '[') return std::nullopt;
    const size_t End = Line.find(Needed ? '>' : ']', At);
    if (End == std::string::npos || Usage.Most == AnyNumber) return std::nullopt;
    const std::string Name = Line.substr(At + 1, End - At - 1);
    const bool Words = Name.size() > 3 && Name.compare(Name.size() - 3, 3, "...") == 0;
    if (Needed) ++Usage.Least;
    Usage.Most = Words ? AnyNumber : Usage.Most + 1;
    At = End + 1;
  }
  return Usage;
}

std::string FirstLine(const std::filesystem::path& File) {
  std::ifstream In(File);
  std::string Line;
  std::getline(In, Line);
  return Line;
}

std::string Ones(int Count) {
  std::string Text;
  for (int I = 0; I < Count; ++I) Text += " 1";
  return Text;
}

using QueryHelpTest = InProcessQueryTest;

TEST(QueryHelpFiles, OneFilePerCommandAndNoOther) {
  std::set<std::string> Files, Table, Registered;
  for (const auto& Entry : std::filesystem::directory_iterator(DocsDir)) Files.insert(Entry.path().stem().string());
  for (const TCommandParams& Command : Commands()) Table.insert(Command.Word);
  for (const TQueryCommandItem& Item : TTCPQuery::CommandTable()) Registered.insert(Item.Word);
  EXPECT_EQ(Files, Registered);
  EXPECT_EQ(Table, Registered);
  EXPECT_EQ(Commands().size(), Registered.size());
}

TEST(QueryHelpFiles, UsageLinesNameTheParametersTheCommandsRead) {
  for (const TCommandParams& Command : Commands()) {
    SCOPED_TRACE(Command.Word);
    const std::string Line = FirstLine(DocsDir / (std::string(Command.Word) + ".txt"));
    const std::optional<TUsage> Usage = ParseUsage(Line, Command.Word);
    ASSERT_TRUE(Usage) << Line;
    EXPECT_EQ(Usage->Least, Command.Least) << Line;
    EXPECT_EQ(Usage->Most, Command.Most) << Line;
  }
}

TEST(QueryHelpFiles, TheHelpSaysWhenTheSelectionWinsOverThePort) {
  for (const TCommandParams& Command : Commands()) {
    SCOPED_TRACE(Command.Word);
    const std::string Text = ReadFile((DocsDir / (std::string(Command.Word) + ".txt")).string());
    EXPECT_EQ(Text.find(SelectionNote) != std::string::npos, SelectionBeforePort.count(Command.Word) == 1) << Text;
  }
}

// Every command that looks its server up by a port, given the port of no server: without a
// selection it finds none, with one it acts on the selected server, unless it drops the selection
// first (sel).
TEST_F(QueryHelpTest, TheSelectionWinsOverThePortInExactlyTheCommandsWhoseHelpSaysSo) {
  std::vector<std::string> ByPort;
  for (const TQueryCommandItem& Item : TTCPQuery::CommandTable())
    if (Item.Server == TQueryServer::Target) ByPort.emplace_back(Item.Word);
  // It stops the selected server, which the others need: probed last.
  std::stable_partition(ByPort.begin(), ByPort.end(), [](const std::string& Word) { return Word != "serverstop"; });
  ASSERT_EQ(ByPort.back(), "serverstop");
  const std::string NoServerPort = "1";
  std::set<std::string> SelectionWins;
  for (const std::string& Word : ByPort) {
    SCOPED_TRACE(Word);
    auto Client = Connect();
    ASSERT_EQ(Client->Last("slogin root rootpw"), "OK");
    EXPECT_EQ(Client->Last(Word + " " + NoServerPort), "ERROR, invalid id");
    ASSERT_EQ(Client->Last("sel " + ServerPort), "OK");
    if (Client->Last(Word + " " + NoServerPort) == "OK") SelectionWins.insert(Word);
  }
  EXPECT_EQ(SelectionWins, SelectionBeforePort);
  // The stop went to the selected server: none is left running.
  EXPECT_EQ(Connect()->Command("sl"), std::vector<std::string>{"OK"});
}

TEST_F(QueryHelpTest, CommandsRefuseTheCountsTheTableRefuses) {
  for (const TCommandParams& Command : Commands()) {
    SCOPED_TRACE(Command.Word);
    std::vector<int> Refused;
    if (Command.Least > 0) Refused.push_back(Command.Least - 1);
    if (Command.RefusesMore) Refused.push_back(Command.Most + 1);
    for (const int Count : Refused) {
      auto Client = Connect();
      if (Command.Setup == TProbeSetup::SuperadminWithServer) {
        ASSERT_EQ(Client->Last("slogin root rootpw"), "OK");
      }
      if (Command.Setup != TProbeSetup::Nothing) {
        ASSERT_EQ(Client->Last("sel " + ServerPort), "OK");
      }
      const std::string Line = Command.Word + Ones(Count);
      Client->Send(Line);
      EXPECT_EQ(Client->ReadLine().value_or("<nothing>"), "ERROR, invalid paramcount") << Line;
    }
  }
}

}  // namespace
