// The extended attributes of a volume that no helper can read: trusted.* (overlay layers in a
// docker-in-docker volume, for example) are seen only with CAP_SYS_ADMIN, which the helpers are
// not given, so their archives are without them.
#pragma once

#include <optional>
#include <string>

namespace ostrell::host {

// The first entry below (or at) `folder`, as this host sees it, that carries a trusted.* extended attribute, as
// "./PATH" ("." for the folder itself); nothing when none does or when the folder cannot be walked.
std::optional<std::string> first_trusted_xattr(const std::string& folder);

} // namespace ostrell::host
