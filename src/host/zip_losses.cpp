/*
 * Turns the helper's NUL-ended records into a count and a few sample names for each kind of loss.
 * One pass cuts the output at each NUL, splits the record and writes into the matching kind
 * through a pointer. The first record that does not fit refuses the whole result, so a caller gets
 * no partial one.
 */
#include "host/zip_losses.hpp"

#include <charconv>

namespace ostrell::host {

namespace {

// getfattr's form of a name ("\012" for a newline, "\\" for a backslash) as the name stands.
std::string unescaped(const std::string& text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The double backslash is tested first, so "\\012" gives a backslash and the digits 012.
    // "\012" alone is 0*64 + 1*8 + 2 = 10, a newline; the first digit stops at 3 because "\377" is
    // 255, the most a byte holds.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
               text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

ZipLoss* kind_of(ZipLosses& losses, const std::string& kind)
{
  if (kind == "hardlink") {
    return &losses.hard_links;
  }
  if (kind == "hole") {
    return &losses.holes;
  }
  if (kind == "xattr") {
    return &losses.extended_attributes;
  }
  if (kind == "acl") {
    return &losses.acls;
  }
  return nullptr;
}

} // namespace

std::optional<ZipLosses> parse_zip_losses(const std::string& output)
{
  ZipLosses losses;
  bool measured = false;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\0', start);
    if (end == std::string::npos || measured) {
      return std::nullopt; // cut short, or something after the last record
    }
    const std::string record = output.substr(start, end - start);
    start = end + 1;
    if (record == "measured") {
      measured = true;
      continue;
    }
    // Only the first two spaces split the record, so "name hole my file" keeps the path "my file".
    const size_t first = record.find(' ');
    const size_t second = first == std::string::npos ? first : record.find(' ', first + 1);
    if (second == std::string::npos) {
      return std::nullopt;
    }
    const std::string what = record.substr(0, first);
    const std::string kind = record.substr(first + 1, second - first - 1);
    const std::string rest = record.substr(second + 1);
    ZipLoss* loss = kind_of(losses, kind);
    if (!loss) {
      return std::nullopt;
    }
    if (what == "count") {
      size_t count = 0;
      const auto [end_of, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
      if (error != std::errc() || end_of != rest.data() + rest.size() || count == 0) {
        return std::nullopt;
      }
      loss->count = count;
    } else if (what == "name" && !rest.empty()) {
      // Names past the limit are dropped without refusing the output.
      if (loss->names.size() < ZIP_LOSSES_SHOWN) {
        // Names of the other kinds stay as they are: a file whose name really holds "\012" must
        // not have it turned into a newline.
        loss->names.push_back(kind == "xattr" || kind == "acl" ? unescaped(rest) : rest);
      }
    } else {
      return std::nullopt;
    }
  }
  // Empty output ends here too, so a helper that printed nothing is not taken for a volume without
  // losses.
  if (!measured) {
    return std::nullopt;
  }
  return losses;
}

} // namespace ostrell::host
