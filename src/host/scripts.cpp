#include "host/scripts.hpp"

#include <string_view>

namespace ostrell::host {

namespace {

// The value as one shell word: as it stands when nothing in it is special to the shell.
std::string shell_word(const std::string& value)
{
  static const std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!value.empty() && value.find_first_not_of(plain) == std::string::npos) {
    return value;
  }
  std::string word = "'";
  for (char c : value) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

} // namespace

std::string script(std::initializer_list<Value> values, std::initializer_list<const char*> pieces)
{
  std::string text;
  for (const auto& [name, value] : values) {
    text += std::string(name) + "=" + shell_word(value) + "\n";
  }
  bool first = true;
  for (const char* piece : pieces) {
    text += (first ? "" : "\n") + std::string(piece);
    first = false;
  }
  return text;
}

} // namespace ostrell::host
