#pragma once
// The numbered list of regions and countries (the hoster's country of the announcement and of the
// settings page). Codes: thousands digit the continent, hundreds digit the sub-region; a multiple
// of 100 is a heading, every other code a country.
#include <cstdint>
#include <string>
#include <vector>

struct TCountryEntry {
  uint16_t Code;
  std::string Name;  // ISO 8859-1
};

// In code order.
extern const std::vector<TCountryEntry> CountryList;

// "Unknown" for a code the list lacks.
std::string GetCountryName(uint16_t Code);
// True when Code names a country, not a heading.
bool IsCountryCode(int32_t Code);
