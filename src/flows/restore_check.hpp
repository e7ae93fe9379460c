// What a restore finds out before anything stops (whether its archive reads, what it unpacks to, whether the
// volume has room and whether anything it would not stop uses the volume), and how its plan says so.
#pragma once

#include "flows/summary.hpp"
#include "run.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// The outcome of `item` turned down before anything stopped: not done, for the reason `why`.
Outcome skipped(const std::string& item, const std::string& why);

// What the check of an archive found.
struct ArchiveFacts {
  std::uintmax_t bytes = 0;             // what it unpacks to: the tar stream's or the zip files' bytes
  std::uintmax_t entries = 0;           // its members
  std::optional<std::uintmax_t> absent; // entries the volume holds now that the archive does not
  std::optional<std::uintmax_t> free;   // bytes free on the volume's file system, as its helper sees it
  bool password_refused = false;        // a zip that the Vault password does not open
  bool identity_refused = false;        // an encrypted archive that the age identity does not open
  bool identity_unread = false;         // age did not read the identity it was given
  std::optional<std::uintmax_t> room;    // the 4 KiB blocks its folders and files take once unpacked
  std::optional<std::uintmax_t> content; // the bytes of its files
  std::uintmax_t decrypted = 0;         // a .zip.age's size: its copy decrypted beside the volume's content
  std::string sha256;                   // the SHA-256 of its bytes, as the helper read them
  std::string checksum;                 // what its checksums said once they matched ("checksum matched", ...)
};


// The facts in the check helper's output ("sha256 HASH", "unpacked BYTES ENTRIES", "room BLOCKS CONTENT", "absent N",
// "free BYTES", "password refused", "identity refused", "identity unreadable");
// unknown lines are passed over.
ArchiveFacts parse_check_output(const std::string& out);

// The room a restore needs while the old content is kept: the blocks its entries take once unpacked (where the check
// did not count them, the unpacked bytes and 4 KiB per entry), and a .zip.age's decrypted copy.
std::uintmax_t space_needed(const ArchiveFacts& facts);

// Reads the archive whole in a helper (the volume mounted read-only when `volume_exists`), touching nothing, and
// takes it only when its bytes match its ".sha256" (which must name it) and `listed`, the checksum its backup run's
// manifest gives it (nothing: no manifest names it), and, for a copy fetched from a remote, at least one of them is
// there (an archive of the store with neither is taken after a WARNING): its facts, or nothing after one ERROR naming
// the archive and why it cannot be restored from.
std::optional<ArchiveFacts> check_archive(const Run& run, const std::string& volume, const std::string& path,
                                          bool volume_exists, const std::optional<std::string>& listed);

// The text of the checksum file "{path}.sha256": nothing when there is none, "" for one that is not a regular file
// or cannot be read (which no check takes).
std::optional<std::string> checksum_file_text(const std::string& path);

// Why `volume` cannot be restored (one line: no room, or containers that stopping `services` would not stop mount
// it); nothing when it can.
std::optional<std::string> restore_refusal(const Run& run, const std::string& volume, const ArchiveFacts& facts,
                                           const std::vector<std::string>& services);

// The plan's words for a restore from `archive_path`: size, checksum, unpacked size and room, and the entries it
// removes (`merge` false) or keeps (true); both when `merge` is nothing.
std::string restore_step(const std::string& archive_path, const ArchiveFacts& facts, std::optional<bool> merge);

// What the plan adds for the paths the archive's backup left out, which the restore leaves as they are ("" for none).
std::string kept_words(const std::vector<std::string>& exclude);

} // namespace ostrell::flows
