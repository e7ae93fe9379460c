// What a zip of a volume cannot keep: the entries whose hard links, holes, extended attributes or ACLs are lost, as
// the zip-losses helper (zip_losses_command()) measures them on the volume's node.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::host {

// The entries of each kind the helper names: at most this many of each.
inline constexpr size_t ZIP_LOSSES_SHOWN = 3;

// One kind of loss: how many entries have it and the first of them (their paths in the volume, as they stand).
struct ZipLoss {
  size_t count = 0;
  std::vector<std::string> names;
};

// Every kind a zip cannot keep.
struct ZipLosses {
  ZipLoss hard_links;          // files of more than one link: separate files after a restore
  ZipLoss holes;               // sparse files: written out whole after a restore
  ZipLoss extended_attributes; // extended attributes other than ACLs
  ZipLoss acls;                // access or default ACLs
  // True when any kind has an entry.
  bool any() const
  {
    return hard_links.count || holes.count || extended_attributes.count || acls.count;
  }
};

// The helper's output read (NUL-ended "count KIND N", "name KIND PATH" and "measured" records); nothing unless it
// ends with "measured" and every record is well formed; getfattr's escapes ("\NNN", "\\") in the names undone.
std::optional<ZipLosses> parse_zip_losses(const std::string& output);

} // namespace ostrell::host
