#pragma once
// The version the server reports: a fixed number and the platform text after it.
#include <cstdint>
#include <string>

inline constexpr int VersionMajor = 2;
inline constexpr int VersionMinor = 0;
inline constexpr int VersionRelease = 24;
inline constexpr int VersionBuild = 1;
inline constexpr const char* VersionNumber = "2.0.24.1";

// Empty until InitVersionSuffix runs (at start, before other threads exist).
extern std::string VersionSuffix;

// Builds a text from pairs of hexadecimal digits: each byte B becomes the character
// B XOR (high byte of the running key), and the key grows by B. A pair that is no hexadecimal
// number repeats the byte before (0 at first); an odd last digit is ignored.
std::string Descramble(const std::string& HexText, uint16_t Key);

// VersionSuffix := the platform text, from its stored scrambled form.
void InitVersionSuffix();
