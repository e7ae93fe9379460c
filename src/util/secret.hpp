// A value that must never be shown (the zip password): it prints as a mask and gives its text only through reveal().
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <utility>

namespace ostrell {

class Secret {
public:
  // What stands for every secret wherever one is printed.
  static constexpr const char* MASKED = "********";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  // The secret's text, for the places that hand it on: a helper's input and the mask of its output.
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

private:
  std::string value_;
};

// A secret in a stream: its mask.
inline std::ostream& operator<<(std::ostream& out, const Secret&)
{
  return out << Secret::MASKED;
}

} // namespace ostrell

// A secret in a formatted line: its mask.
template <> struct fmt::formatter<ostrell::Secret> : fmt::formatter<const char*> {
  template <typename Context> auto format(const ostrell::Secret&, Context& context) const
  {
    return fmt::formatter<const char*>::format(ostrell::Secret::MASKED, context);
  }
};
