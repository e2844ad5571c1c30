#pragma once
// One form of a served page as a browser sends it: its named inputs, text areas and choices with
// the values the page shows, and its checkboxes, of which only the ticked ones are sent.
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "webtemplate_u.h"

class TWebForm {
public:
  // The form whose action is Action; throws when the page has none.
  TWebForm(const std::string& Page, const std::string& Action) {
    const size_t Start = Page.find("<form method=\"post\" action=\"" + Action + "\"");
    const size_t End = Page.find("</form>", Start);
    if (Start == std::string::npos || End == std::string::npos) throw std::runtime_error("no form " + Action);
    const std::string Form = Page.substr(Start, End - Start);
    static const std::regex Tag(R"(<(input|textarea|select)\b([^>]*)>)");
    for (auto It = std::sregex_iterator(Form.begin(), Form.end(), Tag); It != std::sregex_iterator(); ++It) {
      const std::string Kind = (*It)[1];
      const std::string Attributes = (*It)[2];
      TField Field{Attribute(Attributes, "name"), Attribute(Attributes, "value")};
      const size_t After = static_cast<size_t>(It->position() + It->length());
      if (Kind == "textarea") Field.Value = Unescaped(Form.substr(After, Form.find("</textarea>", After) - After));
      if (Kind == "select") Field.Value = ChosenOption(Form.substr(After, Form.find("</select>", After) - After));
      const std::string Type = Attribute(Attributes, "type");
      if (Type == "submit" || Type == "reset" || Field.Name.empty()) continue;
      Field.Box = Type == "checkbox";
      Field.Ticked = Field.Box && HasWord(Attributes, "checked");
      FFields.push_back(Field);
    }
  }

  // A field's value as it would be sent; the empty text when the form has no such field.
  std::string Value(const std::string& Name) const {
    const TField* Field = Lookup(Name);
    return Field ? Field->Value : std::string();
  }
  bool Ticked(const std::string& Name) const {
    const TField* Field = Lookup(Name);
    return Field && Field->Ticked;
  }
  void Set(const std::string& Name, const std::string& Value) { Find(Name).Value = Value; }
  void Tick(const std::string& Name, bool Ticked) { Find(Name).Ticked = Ticked; }
  // The names of the checkboxes, in page order.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> Names;
    for (const TField& Field : FFields)
      if (Field.Box) Names.push_back(Field.Name);
    return Names;
  }

  // As application/x-www-form-urlencoded.
  std::string Encoded() const {
    std::string Body;
    for (const TField& Field : FFields) {
      if (Field.Box && !Field.Ticked) continue;
      if (!Body.empty()) Body += '&';
      Body += URLEncode(Field.Name) + "=" + URLEncode(Field.Value);
    }
    return Body;
  }

private:
  struct TField {
    std::string Name, Value;
    bool Box = false;
    bool Ticked = false;
  };

  const TField* Lookup(const std::string& Name) const {
    for (const TField& Field : FFields)
      if (Field.Name == Name) return &Field;
    return nullptr;
  }
  TField& Find(const std::string& Name) {
    if (const TField* Field = Lookup(Name)) return const_cast<TField&>(*Field);
    throw std::runtime_error("the form has no field " + Name);
  }

  static std::string Attribute(const std::string& Attributes, const std::string& Name) {
    std::smatch Match;
    if (!std::regex_search(Attributes, Match, std::regex("(^|\\s)" + Name + "=\"([^\"]*)\""))) return {};
    return Unescaped(Match[2]);
  }
  static bool HasWord(const std::string& Attributes, const std::string& Word) {
    return std::regex_search(Attributes, std::regex("(^|\\s)" + Word + "(\\s|$)"));
  }
  // The value of the option marked selected, else of the first, as a browser chooses.
  static std::string ChosenOption(const std::string& Options) {
    static const std::regex Option(R"(<option\b([^>]*)>)");
    std::string Chosen;
    bool First = true;
    for (auto It = std::sregex_iterator(Options.begin(), Options.end(), Option); It != std::sregex_iterator(); ++It) {
      const std::string Attributes = (*It)[1];
      if (First || HasWord(Attributes, "selected")) Chosen = Attribute(Attributes, "value");
      if (HasWord(Attributes, "selected")) break;
      First = false;
    }
    return Chosen;
  }
  static std::string Unescaped(std::string Text) {
    for (const auto& [Entity, Character] : {std::pair<const char*, const char*>{"&#34;", "\""},
                                            {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
      for (size_t At = Text.find(Entity); At != std::string::npos; At = Text.find(Entity, At + 1))
        Text.replace(At, std::char_traits<char>::length(Entity), Character);
    return Text;
  }

  std::vector<TField> FFields;
};
