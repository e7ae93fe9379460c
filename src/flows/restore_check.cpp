/*
 * Checks an archive before its volume is touched, and words what the restore will do or why it
 * cannot go ahead. check_archive() turns away what cannot be opened, lets a helper read the
 * archive, and has parse_check_output() turn the helper's lines into ArchiveFacts, which it then
 * completes with the checksum verdict and the size of a decrypted copy. restore_refusal() and
 * restore_step() work from those facts, so they need the ones check_archive() returned, not the
 * bare parsed output. Refusals by check_archive() are logged and return nothing, while
 * restore_refusal() hands its reason back to the caller.
 */
#include "flows/restore_check.hpp"

#include "archive/age_identity.hpp"
#include "archive/checksum.hpp"
#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/placement.hpp"
#include "engine/volumes.hpp"
#include "flows/helper_run.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace ostrell::flows {

namespace {

// "1 entry", "3 entries".
std::string entries_text(std::uintmax_t count)
{
  return fmt::format("{} entr{}", count, count == 1 ? "y" : "ies");
}

} // namespace

// Reads one fact per line, by its first word, and skips lines it does not know. "unpacked 1048576
// 12" sets 1048576 bytes and 12 entries.
ArchiveFacts parse_check_output(const std::string& out)
{
  ArchiveFacts facts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "sha256") {
      words >> facts.sha256;
    } else if (word == "unpacked") {
      std::uintmax_t bytes = 0, entries = 0;
      // Both numbers must parse before either is stored, so a line cut short does not leave half a
      // pair.
      if (words >> bytes >> entries) {
        facts.bytes = bytes;
        facts.entries = entries;
      }
    } else if (word == "room") {
      std::uintmax_t blocks = 0, content = 0;
      if (words >> blocks >> content) {
        facts.room = blocks;
        facts.content = content;
      }
    } else if (word == "absent" || word == "free") {
      // A count that does not parse leaves the field empty, which later code treats as unknown,
      // not as zero.
      std::uintmax_t count = 0;
      if (words >> count) {
        (word == "absent" ? facts.absent : facts.free) = count;
      }
    } else if (line == "password refused") {
      facts.password_refused = true;
    } else if (line == "identity refused") {
      facts.identity_refused = true;
    } else if (line == "identity unreadable") {
      facts.identity_unread = true;
    }
  }
  return facts;
}

Outcome skipped(const std::string& item, const std::string& why)
{
  return {item, false, why};
}

// Uses the measured room when there is one. Otherwise each entry is counted as 4096 bytes on top
// of the content: 10,000,000 bytes in 1,000 entries give 14,096,000. `decrypted` is added in both
// cases, since that copy lies beside the unpacked tree.
std::uintmax_t space_needed(const ArchiveFacts& facts)
{
  return (facts.room ? *facts.room : facts.bytes + facts.entries * 4096) + facts.decrypted;
}

// Nothing means there is no checksum file; an empty text means something is there that could not
// be read as one. The caller passes the difference on to the checksum verdict.
std::optional<std::string> checksum_file_text(const std::string& path)
{
  const std::string file = path + archive::CHECKSUM;
  std::error_code error;
  // Looks at the name itself, so a link whose target is gone still counts as present and then
  // fails to open under O_NOFOLLOW.
  if (!fs::exists(fs::symlink_status(file, error))) {
    return std::nullopt;
  }
  // Never through a link, never a FIFO's hang: a store's files are outside input.
  const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // The type is taken from the open descriptor, so it is that of the very file read below.
  // O_NONBLOCK lets a FIFO open without waiting for a writer, and it is turned away here.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "";
  }
  try {
    return read_to_end(fd.get(), file, 4096);
  } catch (const Error&) {
    return "";
  }
}

// The tests that need only the name, the password or the identity come first, so no helper starts
// for an archive that could not be opened anyway.
std::optional<ArchiveFacts> check_archive(const Run& run, const std::string& volume, const std::string& path,
                                          bool volume_exists, const std::optional<std::string>& listed)
{
  std::error_code error;
  // A zip needs the password, which a restore of tar archives alone may start without.
  if (archive::is_zip(path) && !run.password_missing.empty()) {
    spdlog::error("The archive {} is a zip, which opens only with the zip password, and {}; volume '{}' was not "
                  "touched.",
                  printable(path), run.password_missing, volume);
    return std::nullopt;
  }
  // A zip under a password unzip cannot be handed is refused here, as the volume backup
  // refuses to write one: before anything stops, this volume alone.
  if (archive::is_zip(path) && !archive::zip_password_usable(run.BACKUP_PASSWORD)) {
    spdlog::error("The {}. Volume '{}' was not touched; change the password in Vault.", archive::UNUSABLE_ZIP_PASSWORD,
                  volume);
    return std::nullopt;
  }
  // Must stay ahead of the next test, which dereferences AGE_IDENTITY.
  if (archive::is_encrypted(path) && !run.AGE_IDENTITY) {
    spdlog::error("The {} {}; volume '{}' was not touched.", printable(path), archive::NO_AGE_IDENTITY, volume);
    return std::nullopt;
  }
  // An identity age would not read is said so, never taken for a damaged archive.
  if (archive::is_encrypted(path)) {
    if (const auto fault = archive::read_identity(run.AGE_IDENTITY->reveal()).fault) {
      spdlog::error("The archive {} is encrypted with age, and the age identity from {} is not an age identity: {}; "
                    "volume '{}' was not touched.",
                    printable(path), run.age_identity_from, *fault, volume);
      return std::nullopt;
    }
  }
  std::string out;
  const auto command = run.helper.archive_check(path, volume_exists ? std::optional(volume) : std::nullopt);
  const bool ok = run_helper(run, command, "Archive Check", volume, {.output = &out});
  // Parsed even when the helper failed, because its output then tells a refused key or password
  // from a damaged archive.
  ArchiveFacts facts = parse_check_output(out);
  if (ok) {
    // A helper that read the archive to its end is not enough: the sum it computed is still judged
    // against the listed one and the checksum file.
    const auto verdict = archive::judge_checksum(
        {file_name_of(path), listed, checksum_file_text(path), facts.sha256, run.fetched.has_value()});
    // Comes before the general refusal so that a mismatch gets the same message as an archive the
    // helper could not read.
    if (verdict.damaged) {
      spdlog::error("The archive {} is damaged, cut short or does not match its checksum; volume '{}' was not "
                    "touched.",
                    printable(path), volume);
      return std::nullopt;
    }
    if (!verdict.ok) {
      spdlog::error("The archive {} was refused: {}; volume '{}' was not touched.", printable(path), verdict.said,
                    volume);
      return std::nullopt;
    }
    // An archive with nothing to compare against is still accepted, with a warning only.
    if (verdict.unchecked) {
      spdlog::warn("The archive {} has no checksum file, and no backup run's manifest names it; it was read to its "
                   "end but could not be checked against a checksum.",
                   printable(path));
    }
    facts.checksum = verdict.said;
    // A .tar.gz.age is decrypted on its way into tar; a .zip.age beside the volume's content first.
    if (archive::is_encrypted(path) && archive::is_zip(path)) {
      // On an error file_size() returns the largest uintmax_t, which would wrap the sum in
      // space_needed(), so 0 is taken instead.
      const auto size = fs::file_size(path, error);
      facts.decrypted = error ? 0 : size;
    }
    return facts;
  }
  // The named causes are asked first; a failure that reported none of them is put down to the
  // archive.
  if (facts.identity_refused) {
    spdlog::error("The archive {} does not open with the age identity from {}; volume '{}' was not touched.",
                  printable(path), run.age_identity_from, volume);
  } else if (facts.identity_unread) {
    spdlog::error("The archive {} is encrypted with age, and the age identity from {} is not an age identity: age "
                  "does not read it; volume '{}' was not touched.",
                  printable(path), run.age_identity_from, volume);
  } else if (facts.password_refused) {
    spdlog::error("The archive {} does not open with the zip password from Vault (it was written under another "
                  "password); volume '{}' was not touched.",
                  printable(path), volume);
  } else {
    spdlog::error("The archive {} is damaged, cut short or does not match its checksum; volume '{}' was not touched.",
                  printable(path), volume);
  }
  return std::nullopt;
}

// Gives the first reason found: containers outside `services` that use the volume, then too little
// space. Nothing means neither stands in the way.
std::optional<std::string> restore_refusal(const Run& run, const std::string& volume, const ArchiveFacts& facts,
                                           const std::vector<std::string>& services)
{
  // The containers this engine runs; another node's volume is used by that node's alone, and
  // the manager sees the service tasks among them.
  const auto node = run.site(volume).node;
  const auto others =
      node ? engine::services_using_on(run.docker_client, archive::volume_of(volume), node->id, services)
           : engine::get_other_volume_users(run.docker_client, archive::volume_of(volume), services);
  if (!others.empty()) {
    std::string names;
    for (const auto& name : others) {
      names += (names.empty() ? "" : ", ") + name;
    }
    return fmt::format("volume '{}' is mounted by {} that the restore would not stop ({}); stop or remove {} first",
                       volume, others.size() == 1 ? "a container" : "containers", names,
                       others.size() == 1 ? "it" : "them");
  }
  const auto& free = facts.free;
  // No margin is added here, unlike in unpacked_while_stopped(). With 1000 MiB needed, 1050 MiB
  // free is not refused, but the archive is then unpacked only once the services are stopped.
  // Unknown free space does not refuse either.
  if (free && *free < space_needed(facts)) {
    return fmt::format("volume '{}' has {} free on its file system, and the restore needs about {} there (the "
                       "archive unpacked beside the present content until the swap)",
                       volume, human_size(*free), human_size(space_needed(facts)));
  }
  return std::nullopt;
}

// Paths "a" and "b" give "; left as they are (the backup left them out): a, b", meant to be
// appended to other text; an empty list adds nothing.
std::string kept_words(const std::vector<std::string>& exclude)
{
  std::string list;
  for (const auto& path : exclude) {
    list += (list.empty() ? "" : ", ") + printable(path);
  }
  return list.empty() ? "" : "; left as they are (the backup left them out): " + list;
}

std::string restore_step(const std::string& archive_path, const ArchiveFacts& facts, std::optional<bool> merge)
{
  std::error_code error;
  const auto size = fs::file_size(archive_path, error);
  const std::string size_text = human_size(error ? 0 : size);
  const auto& free = facts.free;
  // The measured content size is preferred to the archive's own byte count. An archive whose size
  // cannot be read is shown with size 0 rather than stopping the plan.
  std::string text = fmt::format("restored from {} ({}{}); unpacks to about {}, {}", file_name_of(archive_path),
                                 size_text, facts.checksum.empty() ? "" : ", " + facts.checksum,
                                 human_size(facts.content ? *facts.content : facts.bytes),
                                 free ? human_size(*free) + " free there" : "free space unknown");
  // An empty `absent` means the comparison with the volume is not known, so nothing is said of it;
  // a count of 0 is still written out.
  if (!facts.absent) {
    return text;
  }
  const std::string absent = entries_text(*facts.absent) + " present now that the archive does not hold";
  // With 3 such entries, an open choice names both outcomes, a merge says "keeps the 3 entries"
  // and a replace "removes the 3 entries".
  if (!merge) {
    return text + "; " + absent + " (Replace removes them, Merge keeps them)";
  }
  return text + (*merge ? "; keeps the " : "; removes the ") + absent;
}

} // namespace ostrell::flows
