#pragma once
// Text with a fixed capacity. A longer value is cut when it is stored, so a record never holds
// more than the wire field (one length byte and 29 characters) or the database column can carry,
// whatever a peer sent.
#include <cstddef>
#include <string>
#include <string_view>

template <std::size_t Capacity>
class TFixedText {
public:
  static constexpr std::size_t MaxLength = Capacity;

  TFixedText() = default;
  TFixedText(std::string_view Value) : FText(Value.substr(0, Capacity)) {}
  TFixedText(const std::string& Value) : TFixedText(std::string_view(Value)) {}
  TFixedText(const char* Value) : TFixedText(std::string_view(Value)) {}

  TFixedText& operator=(std::string_view Value) {
    FText.assign(Value.substr(0, Capacity));
    return *this;
  }
  TFixedText& operator=(const std::string& Value) { return *this = std::string_view(Value); }
  TFixedText& operator=(const char* Value) { return *this = std::string_view(Value); }

  const std::string& str() const { return FText; }
  operator const std::string&() const { return FText; }
  const char* c_str() const { return FText.c_str(); }
  bool empty() const { return FText.empty(); }
  std::size_t size() const { return FText.size(); }
  void clear() { FText.clear(); }

  bool operator==(const TFixedText&) const = default;
  friend bool operator==(const TFixedText& A, std::string_view B) { return std::string_view(A.FText) == B; }
  friend bool operator==(const TFixedText& A, const std::string& B) { return A.FText == B; }
  friend bool operator==(const TFixedText& A, const char* B) { return A.FText == B; }

private:
  std::string FText;
};

// The short text of the voice protocol and of most name fields: at most 29 characters.
using TShortText = TFixedText<29>;
// Mailbox arguments, welcome message and web addresses.
using TLongText = TFixedText<255>;
