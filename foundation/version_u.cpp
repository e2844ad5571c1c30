/*
 * Rebuilds VersionSuffix from its stored hexadecimal form with a running 16-bit key.
 */
#include "version_u.h"


std::string VersionSuffix;

namespace {

constexpr const char* StoredSuffix = "1633342F22";
constexpr uint16_t StoredSuffixKey = 0x5A3C;

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

std::string Descramble(const std::string& HexText, uint16_t Key) {
  std::string Text;
  unsigned B = 0;
  unsigned K = Key;
  for (size_t I = 0; I + 1 < HexText.size(); I += 2) {
    const int High = HexDigit(HexText[I]);
    const int Low = HexDigit(HexText[I + 1]);
    // A bad pair leaves B alone, yet B still advances the key below.
    if (High >= 0 && Low >= 0) B = static_cast<unsigned>(High * 16 + Low);
    Text += static_cast<char>(B ^ (K >> 8));
    // Masking to 16 bits keeps K >> 8 within one byte as the sum grows.
    K = (K + B) & 0xFFFFu;
  }
  return Text;
}

void InitVersionSuffix() { VersionSuffix = Descramble(StoredSuffix, StoredSuffixKey); }
