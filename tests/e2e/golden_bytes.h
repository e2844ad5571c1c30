// Expected datagram bytes typed out as hex, "??" for a byte whose value the test cannot know
// beforehand (a time, a counter, a port), compared with what the daemon sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clientwire_u.h"

// "30 00 ?? 01": one byte per pair; blanks and line breaks are only for the eye.
inline std::vector<std::optional<uint8_t>> GoldenPattern(const std::string& Hex) {
  std::vector<std::optional<uint8_t>> Bytes;
  std::istringstream In(Hex);
  std::string Pair;
  while (In >> Pair) {
    if (Pair == "??")
      Bytes.emplace_back(std::nullopt);
    else
      Bytes.emplace_back(static_cast<uint8_t>(std::stoul(Pair, nullptr, 16)));
  }
  return Bytes;
}

inline std::string HexOf(const TBytes& Bytes) {
  std::string Text;
  char Pair[4];
  for (size_t I = 0; I < Bytes.size(); ++I) {
    std::snprintf(Pair, sizeof Pair, "%02x%s", Bytes[I], (I + 1) % 16 == 0 ? "\n" : " ");
    Text += Pair;
  }
  return Text;
}

// The payload (the bytes after the 24-byte header) against the pattern.
inline ::testing::AssertionResult MatchesGolden(const TBytes& Payload, const std::string& Hex) {
  const auto Pattern = GoldenPattern(Hex);
  if (Payload.size() != Pattern.size())
    return ::testing::AssertionFailure() << "size " << Payload.size() << ", expected " << Pattern.size() << "\n"
                                         << HexOf(Payload);
  for (size_t I = 0; I < Pattern.size(); ++I)
    if (Pattern[I] && *Pattern[I] != Payload[I])
      return ::testing::AssertionFailure() << "byte at wire offset " << I + 24 << " differs\n" << HexOf(Payload);
  return ::testing::AssertionSuccess();
}
