// Whether an archive is the one its backup wrote: the SHA-256 of its bytes against its run's manifest and its
// ".sha256" file (whose line must name the archive itself), as plain values.
#pragma once

#include <optional>
#include <string>

namespace ostrell::archive {

// A checksum file's line as `sha256sum` writes it: "HASH  NAME".
struct ChecksumLine {
  std::string hash; // 64 lower-case hexadecimal digits
  std::string name; // the file it is of
};

// The one line of a checksum file's text (a final line feed allowed, `sha256sum`'s binary mark "*" taken off the
// name), or nothing when the text is not one such line.
std::optional<ChecksumLine> parse_checksum_line(const std::string& text);

// True for 64 hexadecimal digits (either case).
bool is_sha256(const std::string& text);

// What tells whether an archive is the one written.
struct ChecksumEvidence {
  std::string archive;                 // the archive's file name
  std::optional<std::string> manifest; // the checksum its run's manifest gives it, when a manifest names it
  std::optional<std::string> file;     // the text of its ".sha256", when there is one
  std::string actual;                  // the SHA-256 of its bytes as the check read them
  bool copied = false;                 // a copy fetched from a remote, where no checksum at all refuses it
};

// The judgement on an archive's evidence.
struct ChecksumVerdict {
  bool ok = false;
  bool damaged = false; // refused since its bytes are not those its checksum file gives
  bool unchecked = false; // taken with no checksum to compare (an archive of the store from before checksum files)
  std::string said;     // ok: what matched ("checksum matched" ...); else why it is refused (one clause)
};

// An archive is taken only when every checksum there is for it matches its bytes and its checksum file names it:
// a manifest's checksum that does not read or differs, or a checksum file that does not read, names another file or
// gives another hash, refuses it; so does no checksum at all for a copy from a remote (one of the store is taken,
// `unchecked`).
ChecksumVerdict judge_checksum(const ChecksumEvidence& evidence);

} // namespace ostrell::archive
