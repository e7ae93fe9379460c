// Whether a file's folders keep it from other users: the rule for files that hold settings or secrets.
#pragma once

#include <string>

namespace ostrell {

// Why another user than root (or the one this program runs as) could put a file of their own in the place of one in
// `folder`, or "" when no one else can: `folder` and every folder above it up to "/" (links resolved) must belong to
// root or this user and be writable by no one else, or, writable by others, carry the sticky bit (as /tmp does), where
// no one else can remove or rename what is there. The reason names the folder and the fix ("the folder /x can be
// written by others (mode 0777): chmod go-w /x"); a folder that cannot be examined is a reason too.
std::string unsafe_folder(const std::string& folder);

} // namespace ostrell
