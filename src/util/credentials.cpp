// The one masking of credentials in texts: rclone's messages, remotes, Vault's address.
#include "util/credentials.hpp"

#include <regex>

namespace ostrell {

namespace {

// A quoted value of a connection string ('' or "" inside stands for the quote), or an unquoted one, which ends at the
// next ',' or ':'.
const std::string PARAMETER_VALUE = R"re((?:"(?:[^"]|"")*"|'(?:[^']|'')*'|[^,:\s"']*))re";

// What follows a secret-sounding name.
std::string mask_secret_values(const std::string& text)
{
  static const std::regex secret_value(
      R"(([A-Za-z0-9_-]*(?:pass|secret|token|key|credential|signature|auth|user)[A-Za-z0-9_-]*\s*=\s*)("[^"]*"|[^\s,;&"]+))",
      std::regex::icase);
  return std::regex_replace(text, secret_value, "$1***");
}

// The regular expressions' engine recurses once a character: longer pieces could exhaust the stack.
constexpr size_t PIECE = 2048;

std::string mask_piece(const std::string& text)
{
  // A connection string starts the text or a word (after a blank, a quote or a bracket): an optional ':' and the
  // backend's or remote's name, then ",parameter[=value]" once or more, then the ':' before the path (or the end).
  static const std::regex connection(R"re((^|[\s"'(\[<{=])(:?[A-Za-z0-9_.+@-]*)((?:,[A-Za-z0-9_-]+(?:=)re" +
                                     PARAMETER_VALUE + R"re()?)+)(?=:|$))re");
  static const std::regex parameter_value(R"((,[A-Za-z0-9_-]+=))" + PARAMETER_VALUE);
  // The user information of URLs first: a URL may stand unquoted in a connection string's value.
  static const std::regex user_information(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s@"'<>]*@)");
  const std::string plain = std::regex_replace(text, user_information, "$1***@");
  std::string masked;
  auto rest = plain.cbegin();
  for (std::sregex_iterator match(plain.cbegin(), plain.cend(), connection), end; match != end; ++match) {
    const auto& found = *match;
    masked += mask_secret_values(std::string(rest, found[3].first));
    masked += std::regex_replace(found[3].str(), parameter_value, "$1***");
    rest = found[3].second;
  }
  return masked + mask_secret_values(std::string(rest, plain.cend()));
}

} // namespace

std::string mask_credentials(const std::string& text)
{
  if (text.size() <= PIECE) {
    return mask_piece(text);
  }
  // Line by line, a long line at its blanks; a word longer than a piece is no text anyone reads: it is left out.
  std::string masked;
  std::string piece;
  const auto flush = [&] {
    masked += mask_piece(piece);
    piece.clear();
  };
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find_first_of(" \t\n", start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string word = text.substr(start, end - start);
    start = end;
    if (piece.size() + word.size() > PIECE) {
      flush();
    }
    if (word.size() > PIECE) {
      masked += "[" + std::to_string(word.size()) + " characters left out]";
      continue;
    }
    piece += word;
    if (piece.back() == '\n') {
      flush();
    }
  }
  flush();
  return masked;
}

} // namespace ostrell
