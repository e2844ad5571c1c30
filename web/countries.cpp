#include "countries.h"

// A stand-in with the first entries until the whole list lands.
const std::vector<TCountryEntry> CountryList = {
    {1000, "Africa"}, {1100, "Eastern Africa"}, {1116, "Burundi"}, {1121, "Comoros"}, {1125, "Djibouti"}};

std::string GetCountryName(uint16_t Code) {
  for (const TCountryEntry& Entry : CountryList)
    if (Entry.Code == Code) return Entry.Name;
  return "Unknown";
}

bool IsCountryCode(int32_t Code) { return Code % 100 != 0; }
