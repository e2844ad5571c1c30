// Trying to knock the real daemon over: login requests of every wrong shape and floods of them,
// every client command (and unknown codes) cut short at every length, oversized and filled with
// seeded random or extreme values, voice on every route byte with bodies too short or too long,
// fragmented commands whose fragment counts contradict each other, and a stop in the middle of
// all this. After each storm the daemon must still serve: a fresh player logs in, enters and is
// heard by another, the process ends cleanly when stopped, and its log holds no exception line
// but the kinds it is meant to write. The fixture fails a test whose daemon left a sanitizer
// report (the daemon's sanitizers write their reports beside its log).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace {

constexpr int Wait = 5000;

// ---------------------------------------------------------------- payload building

class TPayload {
public:
  TPayload& U8(uint8_t V) {
    Bytes.push_back(V);
    return *this;
  }
  TPayload& U16(uint16_t V) { return Raw(&V, 2); }
  TPayload& I32(int32_t V) { return Raw(&V, 4); }
  TPayload& NulText(const std::string& Text) {
    Bytes.insert(Bytes.end(), Text.begin(), Text.end());
    return U8(0);
  }
  // One length byte and 29 character bytes.
  TPayload& ShortText(const std::string& Text) {
    U8(static_cast<uint8_t>(Text.size()));
    for (size_t I = 0; I < 29; ++I) U8(I < Text.size() ? static_cast<uint8_t>(Text[I]) : 0);
    return *this;
  }
  TBytes Bytes;

private:
  TPayload& Raw(const void* Data, size_t Size) {
    const auto* P = static_cast<const uint8_t*>(Data);
    Bytes.insert(Bytes.end(), P, P + Size);
    return *this;
  }
};

// Ids the well-formed requests aim at.
struct TTargets {
  int32_t ChannelId = 1;
  int32_t PlayerId = 1;
};

// The client-to-server command codes the listener dispatches (quit apart: it ends the sender).
const std::vector<int16_t> DispatchedCodes = {5,   201, 203, 205, 206, 207, 208, 209, 210, 212, 301, 302, 303,
                                              304, 305, 306, 307, 308, 310, 320, 324, 325, 326, 330, 340, 400,
                                              405, 410, 430};
const std::vector<int16_t> UnknownCodes = {0,   1,   2,   3,   4,   6,   7,   8,   9,   100,   101,   130, 200,
                                           202, 211, 299, 309, 311, 999, 32767, -1,  -32768, -1009};

// A request of Code as a client sends it, every field filled.
TBytes FullPayload(int16_t Code, const TTargets& T) {
  TPayload P;
  switch (Code) {
    case 5: P.U8(0).U8(0).ShortText("Target").ShortText("").ShortText("").I32(0); break;
    case 201:
      P.I32(0).U16(0).U16(5).I32(-1).U16(3).U16(16).NulText("made%1%s").NulText("topic").NulText("desc").NulText("");
      break;
    case 203: P.I32(T.ChannelId).ShortText("secret"); break;
    case 205: P.I32(T.ChannelId).U16(2).U16(5); break;
    case 206: P.I32(T.ChannelId).NulText("renamed %1 %s"); break;
    case 207:
    case 208: P.I32(T.ChannelId).NulText("a text of some length"); break;
    case 209: P.I32(T.ChannelId); break;
    case 210:
    case 212: P.I32(T.ChannelId).U16(7); break;
    case 301:
    case 302: P.I32(T.PlayerId).ShortText("reason"); break;
    case 303: P.I32(T.ChannelId).ShortText(""); break;
    case 304: P.U16(4); break;
    case 305: P.ShortText("let me speak"); break;
    case 306:
    case 307: P.I32(T.PlayerId).U8(1).U8(2); break;
    case 308: P.ShortText("robust").ShortText("robust-pass"); break;
    case 310: P.ShortText("made-account").ShortText("made-pass").U8(1); break;
    case 320: P.I32(T.PlayerId).U8(1); break;
    case 324: P.U16(1).NulText("10.99.99.99"); break;
    case 325: P.I32(T.PlayerId).U16(1).ShortText("reason"); break;
    case 326: P.NulText("10.99.99.99"); break;
    case 330: P.I32(T.PlayerId).I32(T.ChannelId); break;
    case 340: P.I32(1000); break;
    case 400: P.I32(T.PlayerId); break;
    case 430: P.I32(0).U8(2).I32(T.PlayerId).NulText("%1 hello %s %n there"); break;
    default: P.I32(T.PlayerId).I32(T.ChannelId).ShortText("filler").NulText("more"); break;
  }
  return P.Bytes;
}

TBytes Filled(size_t Size, uint8_t Value) { return TBytes(Size, Value); }

TBytes RandomBytes(std::mt19937& Random, size_t Size) {
  TBytes B(Size);
  for (auto& X : B) X = static_cast<uint8_t>(Random());
  return B;
}

// ---------------------------------------------------------------- checks after a storm

// A fresh player logs in, enters and is heard by another fresh player.
// SpeakerLogin: another speaker than an anonymous one.
void ExpectStillServing(const TDaemon& Daemon, const std::string& Tag, const TLoginRequest* SpeakerLogin = nullptr) {
  TClientSession Speaker(Daemon.ClientOptions());
  TClientSession Hearer(Daemon.ClientOptions());
  // A refusal names its code and the daemon's last words, so that a rare one can be traced.
  // A storm may leave accepted logins that never enter holding every place until their login
  // time-out, which a loaded listener reaches late: a full server is asked again for a while.
  auto Joined = [&](TClientSession& S, const TLoginRequest& Request) -> testing::AssertionResult {
    const int32_t Result = LoginWhenFree(S, Request, Wait);
    if (Result == 1 && S.EnterServer("", "", "", 0, Wait)) return testing::AssertionSuccess();
    const std::string Log = Daemon.LogText();
    return testing::AssertionFailure() << "no login after the storm for " << Request.Nickname << ": login result "
                                       << Result << (Result == 1 ? ", enter refused" : "") << "\nlog tail:\n"
                                       << Log.substr(Log.size() > 4000 ? Log.size() - 4000 : 0);
  };
  ASSERT_TRUE(Joined(Speaker, SpeakerLogin ? *SpeakerLogin : AnonymousLogin(Tag + "-speaker")));
  ASSERT_TRUE(Joined(Hearer, AnonymousLogin(Tag + "-hearer")));
  bool Heard = false;
  for (int Try = 0; Try < 3 && !Heard; ++Try) {
    const uint32_t Sequence = Speaker.SendVoice(0);
    while (const auto Voice = Hearer.WaitForVoice(Wait / 3))
      if (Voice->Voice.SpeakerId == Speaker.PlayerId() && Voice->Probe.Sequence == Sequence) {
        Heard = true;
        break;
      }
  }
  EXPECT_TRUE(Heard) << "a fresh player is not heard after the storm";
}

// Short requests of the client commands end their handler with a logged exception of the short
// datagram, and a receiver whose queue is full loses its copy with a logged exception of the
// full queue; every other exception line is a fault.
void ExpectNoUnexpectedExceptions(const std::string& Log) {
  std::istringstream Lines(Log);
  std::string Line, Unexpected;
  size_t Count = 0;
  while (std::getline(Lines, Line)) {
    if (Line.find("Exception") == std::string::npos) continue;
    if (Line.find("EPacket.Packet too short") != std::string::npos) continue;
    if (Line.find("SendPacket Exception: EFIFOList.") != std::string::npos) continue;
    if (++Count <= 20) Unexpected += Line + "\n";
  }
  EXPECT_EQ(Count, 0u) << Unexpected;
}

void ExpectCleanEnd(TDaemon& Daemon, const std::string& Tag, const TLoginRequest* SpeakerLogin = nullptr) {
  ExpectStillServing(Daemon, Tag, SpeakerLogin);
  // 0 only for a daemon that was still running and stopped in order (-1 crashed, -3 hung).
  EXPECT_EQ(Daemon.Stop(), 0);
  ExpectNoUnexpectedExceptions(Daemon.LogText());
}

TServerSetup StormSetup() {
  TServerSetup Setup;
  Setup.Channels = {{"Target", "", "", 8, 32}, {"Sub", "Target", "", 0, 32}, {"Stage", "", "", 2, 32}};
  // The second admin speaks after the first one's storm: the first one's quit may still wait behind
  // its storm in the listener's queue, and its account counts as in use until it is handled.
  Setup.Accounts = {{"boss", "boss-pass", true}, {"second-boss", "second-pass", true}};
  // The storm sends far faster than any player: the flood ban would end it early.
  Setup.MaxCommands = 100000000;
  // Every audit line on, so that hostile texts also pass through the log's formatting.
  Setup.ExtraIni =
      "[log]\naccess_r=1\naccess_u=1\nchannel_registerred=1\nchannel_unregisterred=1\nsa=1\nchat=1\n"
      "kick_server=1\nkick_channel=1\n";
  return Setup;
}


// ---------------------------------------------------------------- login requests

// A login request of Size bytes (at least the header) whose texts are well-formed.
std::unique_ptr<TPacket> LoginRequest(size_t Size, const std::string& Nick) {
  auto Request = NewControlPacket(CMD_cs_LoginStep1, 0, 0, Size >= ControlHeaderSize ? Size - ControlHeaderSize : 0);
  auto Text = [&](size_t At, const std::string& T) {
    if (At + 30 > Request->Size()) return;
    WriteShortText(*Request, At, T);
  };
  Text(20, "Linux");
  Text(50, "robust");
  if (Request->Size() >= 88) {
    Request->SetU16(80, 2);
    Request->SetU16(84, 32);
    Request->SetU16(86, 60);
  }
  if (Request->Size() >= 90) Request->SetU8(89, 1);
  Text(150, Nick);
  return Request;
}

std::optional<int32_t> LoginResultOf(TProtocolClient& Stranger, const TPacket& Request) {
  Stranger.SendRaw(Request);
  const auto Reply = Stranger.WaitForControl(CMD_sc_LoginStep2, Wait);
  if (!Reply || Reply->size() < 92) return std::nullopt;
  return PacketFromBytes(*Reply)->I32(88);
}

TEST(E2ERobustness, LoginRequestsOfEveryShapeAndFloodsOfThemLeaveTheServerServing) {
  TDaemon Daemon(StormSetup());
  TProtocolClient Stranger(Daemon.ClientOptions());

  // Every wrong length: below the control header nothing answers; from there on -5.
  for (size_t Size = 0; Size <= 600; ++Size) {
    if (Size == 180) continue;
    auto Request = LoginRequest(Size, "len");
    if (Size < ControlHeaderSize) {
      Request->SetSize(Size);
      Stranger.SendRaw(*Request);
      continue;
    }
    SetPacketCRC(*Request);
    const auto Result = LoginResultOf(Stranger, *Request);
    ASSERT_TRUE(Result) << "no reply to a login request of " << Size << " bytes";
    EXPECT_EQ(*Result, -5) << Size;
  }

  // Length bytes above 29, one field at a time and all at once.
  for (const size_t Field : {20, 50, 90, 120, 150})
    for (const uint8_t Length : {30, 31, 100, 254, 255}) {
      auto Request = LoginRequest(180, "long" + std::to_string(Field) + "-" + std::to_string(Length));
      Request->SetU8(Field, Length);
      SetPacketCRC(*Request);
      const auto Result = LoginResultOf(Stranger, *Request);
      ASSERT_TRUE(Result) << Field << " " << int{Length};
      EXPECT_EQ(*Result, -1) << Field << " " << int{Length};
    }

  // 160 payload bytes of 0xFF; texts of 29 characters without any zero byte, or all zero or
  // control characters.
  {
    auto Request = LoginRequest(180, "");
    std::memset(Request->Memory() + ControlHeaderSize, 0xFF, 160);
    SetPacketCRC(*Request);
    const auto Result = LoginResultOf(Stranger, *Request);
    ASSERT_TRUE(Result);
    EXPECT_EQ(*Result, -1);
  }
  for (const uint8_t Fill : {0xFF, 0x01, 0x00, 0x7F, 0x80, 0x09, 0x0A}) {
    auto Request = LoginRequest(180, "");
    for (const size_t Field : {20, 50, 90, 120, 150}) {
      Request->SetU8(Field, 29);
      std::memset(Request->Memory() + Field + 1, Fill, 29);
    }
    SetPacketCRC(*Request);
    // With no name-character setting any character is allowed: answered, whatever the answer.
    EXPECT_TRUE(LoginResultOf(Stranger, *Request)) << int{Fill};
  }

  // Nicknames and names that look like format placeholders of the log lines they end up in.
  for (const std::string Nick : {"%1", "%2%3%4%5%6%7%8%9", "%s%s%s%n", "%d%x%p", "{}{0}", "%%1%"}) {
    auto Request = LoginRequest(180, Nick);
    WriteShortText(*Request, 20, Nick);
    WriteShortText(*Request, 50, Nick);
    SetPacketCRC(*Request);
    EXPECT_TRUE(LoginResultOf(Stranger, *Request)) << Nick;
  }

  // Account logins with hostile names and passwords: three, one fewer than the failures that
  // would block the address.
  const std::vector<std::string> HostileNames = {"boss' OR '1'='1", "%1%s:sName;--", std::string(29, '\xFF')};
  for (const std::string& Name : HostileNames) {
    auto Request = LoginRequest(180, "account");
    Request->SetU8(89, 2);
    WriteShortText(*Request, 90, Name);
    WriteShortText(*Request, 120, "' OR 1=1 --");
    SetPacketCRC(*Request);
    const auto Result = LoginResultOf(Stranger, *Request);
    ASSERT_TRUE(Result) << Name;
    EXPECT_EQ(*Result, -21) << Name;
  }

  // Seeded random requests of the right size (anonymous, so that no failed login is counted).
  std::mt19937 Random(1001);
  for (int I = 0; I < 150; ++I) {
    auto Request = LoginRequest(180, "");
    const TBytes Junk = RandomBytes(Random, 160);
    std::memcpy(Request->Memory() + ControlHeaderSize, Junk.data(), Junk.size());
    Request->SetU8(89, 1);
    SetPacketCRC(*Request);
    EXPECT_TRUE(LoginResultOf(Stranger, *Request)) << I;
  }

  // Control datagrams that only look like login requests: bad CRC, a key or player id set.
  for (int I = 0; I < 50; ++I) {
    auto Request = LoginRequest(180, "fake");
    SetPacketCRC(*Request);
    Stranger.SendRaw(WithBadCrc(*Request));
    Request->SetU32(4, static_cast<uint32_t>(Random()));
    Request->SetU32(8, static_cast<uint32_t>(I % 3 == 0 ? 0xFFFFFFFFu : Random()));
    SetPacketCRC(*Request);
    Stranger.SendRaw(*Request);
  }
  Stranger.Pump(100);

  // A blast of requests of wrong sizes from several sockets, nobody waiting for the answers.
  std::vector<std::unique_ptr<TProtocolClient>> Strangers;
  for (int I = 0; I < 4; ++I) Strangers.push_back(std::make_unique<TProtocolClient>(Daemon.ClientOptions()));
  for (int I = 0; I < 2000; ++I) {
    auto Request = LoginRequest(ControlHeaderSize + Random() % 400, "blast");
    if (Request->Size() == 180) Request->SetSize(181);
    SetPacketCRC(*Request);
    Strangers[static_cast<size_t>(I) % Strangers.size()]->SendRaw(*Request);
    if (I % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // More accepted logins than the server has places, none of which ever enters: the places come
  // free again once their logins time out.
  for (int I = 0; I < 60; ++I) {
    auto Request = LoginRequest(180, "idle" + std::to_string(I));
    SetPacketCRC(*Request);
    Strangers[static_cast<size_t>(I) % Strangers.size()]->SendRaw(*Request);
  }
  for (auto& S : Strangers) S->Pump(50);
  bool Joined = false;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int Try = 0; !Joined && std::chrono::steady_clock::now() < Deadline; ++Try) {
    TClientSession Late(Daemon.ClientOptions());
    Joined = Late.Join(AnonymousLogin("late" + std::to_string(Try)), "", 1000);
    if (!Joined) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(Joined) << "no login within 10 s of the flood";

  ExpectCleanEnd(Daemon, "login");
}

// ---------------------------------------------------------------- commands

// Every dispatched and unknown code: cut at every length up to its full size, then oversized,
// extreme and random; the sender quits at the end.
void CommandStorm(TClientSession& Sender, TClientSession& Bystander, const std::vector<int16_t>& Codes,
                  const TTargets& Targets, uint32_t Seed) {
  TProtocolClient& Client = Sender.Client();
  std::mt19937 Random(Seed);
  size_t Sent = 0;
  auto Send = [&](int16_t Code, const TBytes& Payload) {
    Client.SendCommand(Code, Payload);
    if (++Sent % 64 == 0) {
      Client.WaitUntilAcked(Wait);
      // The bystander takes in its notices like a live client.
      Bystander.Client().Pump(1);
    }
  };
  for (const int16_t Code : Codes) {
    const TBytes Full = FullPayload(Code, Targets);
    for (size_t Length = 0; Length <= Full.size(); ++Length) Send(Code, TBytes(Full.begin(), Full.begin() + Length));
    for (const size_t Extra : {1, 100, 600, 3000}) {
      TBytes Longer = Full;
      Longer.resize(Full.size() + Extra, 'x');
      Send(Code, Longer);
    }
    // Huge ids, negative counts and sizes, channel and player ids that do not exist.
    for (const uint8_t Fill : {0xFF, 0x80, 0x7F, 0x00, 0x01})
      for (const size_t Size : {Full.size(), Full.size() + 40}) Send(Code, Filled(Size, Fill));
    for (int I = 0; I < 12; ++I) Send(Code, RandomBytes(Random, Random() % (Full.size() + 80)));
  }
  EXPECT_TRUE(Client.WaitUntilAcked(Wait)) << "the server stopped acknowledging";
}

TTargets TargetsOf(const TClientSession& Sender, const TClientSession& Victim) {
  TTargets T;
  if (const TChannelEntry* Target = Sender.FindChannel("Target")) T.ChannelId = Target->Id;
  T.PlayerId = static_cast<int32_t>(Victim.PlayerId());
  return T;
}

TEST(E2ERobustness, CommandStormsOfAnonymousAndAdminLeaveTheServerServing) {
  TDaemon Daemon(StormSetup());
  TClientSession Victim(Daemon.ClientOptions());
  ASSERT_TRUE(Victim.Join(AnonymousLogin("victim"), "Target"));
  TClientSession Sender(Daemon.ClientOptions());
  ASSERT_TRUE(Sender.Join(AnonymousLogin("%1stormer%s")));

  std::vector<int16_t> Codes = DispatchedCodes;
  Codes.insert(Codes.end(), UnknownCodes.begin(), UnknownCodes.end());
  CommandStorm(Sender, Victim, Codes, TargetsOf(Sender, Victim), 2002);
  Victim.Client().Pump(50);
  Sender.Client().SendCommand(300, {});
  Sender.Client().WaitUntilAcked(Wait);

  // The same from a server admin, whose rights reach further into every handler.
  TClientSession Admin(Daemon.ClientOptions());
  ASSERT_TRUE(Admin.Join(AccountLogin("boss", "boss", "boss-pass")));

  // An admin may ban addresses: a random or cut pattern could ban loopback itself (an empty
  // piece matches every address) and lock the fresh players out by right, so the admin storm
  // leaves the two ban commands out.
  std::vector<int16_t> AdminCodes;
  for (const int16_t Code : DispatchedCodes)
    if (Code != 324 && Code != 325) AdminCodes.push_back(Code);
  AdminCodes.insert(AdminCodes.end(), UnknownCodes.begin(), UnknownCodes.end());
  CommandStorm(Admin, Victim, AdminCodes, TargetsOf(Admin, Victim), 3003);
  Admin.Client().SendCommand(300, {});
  Admin.Client().WaitUntilAcked(Wait);

  // The admin's storm may have made a moderated channel the default one, where fresh players
  // land and only an admin may speak.
  Admin.Client().Pump(200);
  const TLoginRequest AdminSpeaker = AccountLogin("commands-speaker", "second-boss", "second-pass");
  ExpectCleanEnd(Daemon, "commands", &AdminSpeaker);
}

// ---------------------------------------------------------------- voice

TEST(E2ERobustness, VoiceOfEveryRouteAndShapeLeavesTheServerServing) {
  TDaemon Daemon(StormSetup());
  // Speaker and Near in a subchannel, Above in its parent: every route has someone to reach.
  auto InSub = [&](TClientSession& S, const std::string& Nick) {
    return S.Login(AnonymousLogin(Nick), Wait).LoginResult == 1 && S.EnterServer("Target", "Sub", "", 0, Wait);
  };
  TClientSession Speaker(Daemon.ClientOptions());
  ASSERT_TRUE(InSub(Speaker, "%1speaker%s"));
  TClientSession Near(Daemon.ClientOptions());
  ASSERT_TRUE(InSub(Near, "near"));
  TClientSession Above(Daemon.ClientOptions());
  ASSERT_TRUE(Above.Join(AnonymousLogin("above"), "Target", Wait));
  // A receiver that asked for 1024 bytes a second: the server sends it one speaker at a time.
  TClientSession Slow(Daemon.ClientOptions());
  ASSERT_TRUE(Slow.Login(AnonymousLogin("slow"), Wait).LoginResult == 1);
  ASSERT_TRUE(Slow.EnterServer("Target", "Sub", "", 8, Wait));
  TProtocolClient& Client = Speaker.Client();
  std::mt19937 Random(4004);

  size_t Sent = 0;
  auto Send = [&](uint8_t Route, const TBytes& Body) {
    Client.SendVoice(Route, static_cast<uint8_t>(Random()), static_cast<uint16_t>(Random()), Body);
    // Voice is never resent: pauses keep the socket buffers from overflowing.
    if (++Sent % 8 == 0 || Body.size() > 1000) {
      Client.Pump(1);
      Near.Client().Pump(1);
      Above.Client().Pump(1);
    }
  };
  for (int Route = 0; Route <= 255; ++Route) {
    for (const size_t Size : {0, 1, 4, 5, 6, 17, 600}) Send(static_cast<uint8_t>(Route), RandomBytes(Random, Size));
    Send(static_cast<uint8_t>(Route), Filled(40, 0xFF));
  }
  // Bodies up to and past the relay's cut, up to the largest datagram loopback carries.
  for (const uint8_t Route : {0, 1, 2})
    for (const size_t Size : {8192, 16384, 16385, 16386, 20000, 65000})
      Send(Route, Filled(Size, Route == 1 ? 1 : 0x55));

  // Whispers: target counts above what the body holds, targets of every kind byte, ids that are
  // huge, negative, missing or the speaker's own.
  const std::vector<int32_t> Ids = {0,
                                    -1,
                                    0x7FFFFFFF,
                                    static_cast<int32_t>(0x80000000u),
                                    static_cast<int32_t>(Speaker.PlayerId()),
                                    static_cast<int32_t>(Near.PlayerId()),
                                    Speaker.FindChannel("Target") ? Speaker.FindChannel("Target")->Id : 1,
                                    9999};
  for (int Count = 0; Count <= 255; Count += (Count < 12 ? 1 : 17)) {
    for (const int Held : {Count - 1, Count, Count + 1}) {
      if (Held < 0) continue;
      TPayload Body;
      Body.U8(static_cast<uint8_t>(Count));
      for (int T = 0; T < Held; ++T)
        Body.U8(static_cast<uint8_t>(T % 3 == 2 ? Random() : T % 2)).I32(Ids[Random() % Ids.size()]);
      Send(1, Body.Bytes);
      TBytes Cut = Body.Bytes;
      Cut.resize(Random() % (Cut.size() + 1));
      Send(1, Cut);
    }
  }
  // Voice that is not the speaker's: another player's id, a wrong session key, too short a header.
  for (int I = 0; I < 20; ++I) {
    auto Forged = NewVoiceC2SPacket(0, 5, Client.SessionKey() + 1, Client.PlayerId(), 0, "abc", 3);
    Client.SendRaw(*Forged);
    auto Other = NewVoiceC2SPacket(0, 5, Client.SessionKey(), Near.PlayerId(), 0, "abc", 3);
    Client.SendRaw(*Other);
    Client.SendRaw(Truncated(*Forged, 15));
  }
  Near.Client().Pump(200);
  Above.Client().Pump(50);

  // The speaker is still heard in its own channel.
  bool Heard = false;
  for (int Try = 0; Try < 3 && !Heard; ++Try) {
    const uint32_t Sequence = Speaker.SendVoice(0);
    while (const auto Voice = Near.WaitForVoice(Wait / 3))
      if (Voice->Probe.Sequence == Sequence && Voice->Voice.SpeakerId == Speaker.PlayerId() &&
          Voice->Voice.Data.size() >= TClientSession::ProbeSize) {
        Heard = true;
        break;
      }
  }
  EXPECT_TRUE(Heard);

  ExpectCleanEnd(Daemon, "voice");
}

// ---------------------------------------------------------------- fragments

// Commands put on the wire by hand past the client's reliable layer, each resent until the
// server acknowledges it, so that fragment counts can say anything.
class TRawCommands {
public:
  explicit TRawCommands(TClientSession& Session) : S(Session) {
    // One ordinary command first: the raw ones carry on with the sequence after it.
    TPayload Mute;
    Mute.I32(123456).U8(1);
    Next = S.Client().SendCommand(320, Mute.Bytes) + 1;
    S.Client().WaitUntilAcked(Wait);
  }

  bool Send(int16_t Code, uint8_t FragmentsToFollow, const TBytes& Payload) {
    TProtocolClient& C = S.Client();
    const uint32_t Sequence = Next++;
    auto Datagram = StampedCommand(Code, C.SessionKey(), C.PlayerId(), Sequence, 0, FragmentsToFollow, Payload);
    for (int Try = 0; Try < 10; ++Try) {
      C.SendRaw(*Datagram);
      for (int Poll = 0; Poll < 20; ++Poll) {
        C.Pump(5);
        const auto& Acks = C.AcksReceived();
        if (std::any_of(Acks.rbegin(), Acks.rend(), [&](const TClientAck& A) { return A.Sequence == Sequence; }))
          return true;
      }
    }
    return false;
  }

private:
  TClientSession& S;
  uint32_t Next = 0;
};

TEST(E2ERobustness, FragmentsWithContradictingCountsLeaveTheServerServing) {
  TDaemon Daemon(StormSetup());
  TClientSession Victim(Daemon.ClientOptions());
  ASSERT_TRUE(Victim.Join(AnonymousLogin("victim"), "Target"));
  TClientSession Sender(Daemon.ClientOptions());
  ASSERT_TRUE(Sender.Join(AnonymousLogin("fragmenter")));
  TRawCommands Raw(Sender);
  std::mt19937 Random(5005);
  const TTargets Targets = TargetsOf(Sender, Victim);

  // Counts that rise, fall and stop early, for several codes.
  for (const int16_t Code : {320, 304, 430, 201, 206, 5, 999}) {
    for (const uint8_t Count : {3, 7, 1, 0}) ASSERT_TRUE(Raw.Send(Code, Count, RandomBytes(Random, 100)));
    ASSERT_TRUE(Raw.Send(Code, 200, FullPayload(Code, Targets)));
    ASSERT_TRUE(Raw.Send(Code, 0, {}));
    ASSERT_TRUE(Raw.Send(Code, 255, {}));
    ASSERT_TRUE(Raw.Send(Code, 0, FullPayload(Code, Targets)));
  }
  // Later fragments carrying other codes than the first.
  ASSERT_TRUE(Raw.Send(430, 2, FullPayload(430, Targets)));
  ASSERT_TRUE(Raw.Send(300, 1, {}));
  ASSERT_TRUE(Raw.Send(5, 0, FullPayload(5, Targets)));
  // A command that never ends: fragments that always promise more, until the joined size passes
  // what the server joins.
  const TBytes Chunk = Filled(536, 'A');
  for (int I = 0; I < 205; ++I) ASSERT_TRUE(Raw.Send(I % 2 ? 430 : 201, 255, Chunk)) << I;
  // And one left unfinished when the sender goes.
  ASSERT_TRUE(Raw.Send(320, 9, Chunk));

  // The rest of the connection's traffic with the right key: acknowledgements of sequences never
  // sent, commands far ahead of the window or long past, control datagrams of every code and of
  // odd lengths.
  TProtocolClient& C = Sender.Client();
  for (int I = 0; I < 200; ++I) {
    C.SendRaw(
        *NewAckPacket(static_cast<uint16_t>(Random()), C.SessionKey(), C.PlayerId(), static_cast<uint32_t>(Random())));
    const uint32_t Sequence = I % 4 == 0 ? 0xFFFFFFFFu : I % 4 == 1 ? 0 : static_cast<uint32_t>(Random());
    C.SendRaw(*StampedCommand(320, C.SessionKey(), C.PlayerId(), Sequence, static_cast<uint16_t>(Random()),
                              static_cast<uint8_t>(Random()), RandomBytes(Random, Random() % 40)));
    const auto Code = static_cast<uint16_t>(I < 10 ? I : Random());
    C.SendRaw(*StampedControl(Code, C.SessionKey(), C.PlayerId(), static_cast<uint32_t>(Random()),
                              RandomBytes(Random, Random() % 600)));
    if (I % 16 == 0) C.Pump(2);
  }
  Sender.Client().Pump(100);
  Victim.Client().Pump(100);

  ExpectCleanEnd(Daemon, "fragments");
}

// ---------------------------------------------------------------- stop under load

TEST(E2ERobustness, StopInTheMiddleOfAStormEndsInOrder) {
  TDaemon Daemon(StormSetup());
  TClientSession Hearer(Daemon.ClientOptions());
  ASSERT_TRUE(Hearer.Join(AnonymousLogin("hearer")));
  TClientSession Sender(Daemon.ClientOptions());
  ASSERT_TRUE(Sender.Join(AnonymousLogin("sender")));
  std::atomic<bool> Done{false};
  // One client per thread: the protocol client is not thread-safe.
  std::thread Storm([&] {
    std::mt19937 Random(6006);
    TProtocolClient Stranger(Daemon.ClientOptions());
    for (int I = 0; !Done && I < 20000; ++I) {
      Sender.SendVoice(static_cast<uint8_t>(I % 3), 1 + Random() % 600);
      Sender.Client().SendCommand(I % 2 ? 320 : 304, RandomBytes(Random, Random() % 8));
      auto Request = LoginRequest(180, "x" + std::to_string(I));
      SetPacketCRC(*Request);
      Stranger.SendRaw(*Request);
      if (I % 8 == 0) {
        Sender.Client().Pump(1);
        Stranger.Pump(1);
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const int Status = Daemon.Stop();
  Done = true;
  Storm.join();
  EXPECT_EQ(Status, 0);
  ExpectNoUnexpectedExceptions(Daemon.LogText());
}

}  // namespace

// A log on a full file system: the daemon's file-size limit is lowered to what its log holds, so
// every later line fails to be written. The activation line of SIGHUP, the login lines and the
// stop must all pass without the daemon noticing more than lost lines.
TEST(E2ERobustness, AFullLogFileLeavesTheServerServingAndStoppingInOrder) {
  TDaemon Daemon(StormSetup());
  const auto LogSize = std::filesystem::file_size(Daemon.LogPath());
  rlimit Limit{};
  ASSERT_EQ(::prlimit(Daemon.Pid(), RLIMIT_FSIZE, nullptr, &Limit), 0);
  Limit.rlim_cur = LogSize;
  ASSERT_EQ(::prlimit(Daemon.Pid(), RLIMIT_FSIZE, &Limit, nullptr), 0);
  ASSERT_EQ(::kill(Daemon.Pid(), SIGHUP), 0);
  // The main loop looks at the activation flag every 2 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  ExpectStillServing(Daemon, "full-log");
  ExpectStillServing(Daemon, "full-log-again");
  EXPECT_EQ(std::filesystem::file_size(Daemon.LogPath()), LogSize);
  EXPECT_EQ(Daemon.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(Daemon.PidPath()));
}
