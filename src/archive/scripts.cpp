/*
 * Gives each helper container script its final text. A script that shares no values with the
 * program is the host's constant as it stands, while the others are assembled by host::script()
 * from named values, which are word lists flattened by joined(), and one or more script bodies.
 * The assembled texts are built during static initialization, in the order they are defined here.
 */
#include "archive/scripts.hpp"

#include "host/scripts.hpp"

namespace ostrell::archive {

namespace {

// Puts one space between words and quotes nothing, so a word holding a space would read as two.
template <typename Words>
std::string joined(const Words& words)
{
  std::string text;
  for (const auto& word : words) {
    text += (text.empty() ? "" : " ") + std::string(word);
  }
  return text;
}

} // namespace

const char* const CHECK_SCRIPT = host::CHECK_SH;

const char* const SEAL_SCRIPT = host::SEAL_SH;

const std::vector<std::string> TAR_METADATA_OPTIONS{"--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner"};

const std::vector<std::string> BACKUP_TAR_OPTIONS = [] {
  std::vector<std::string> options{"--exclude=backups/"};
  options.insert(options.end(), TAR_METADATA_OPTIONS.begin(), TAR_METADATA_OPTIONS.end());
  options.push_back("--sparse");
  return options;
}();

// The texts below are made from the option lists above, so they come after them.
const std::string PRECOPY_SCRIPT = host::script({{"C", joined(COPY_FILES)}}, {host::COPY_FUNCTIONS_SH, host::PRECOPY_SH});

const std::string STAGE_SCRIPT =
    host::script({{"M", joined(BACKUP_TAR_OPTIONS)}, {"C", joined(COPY_FILES)}}, {host::COPY_FUNCTIONS_SH, host::STAGE_SH});

const char* const STAGING_PROBE_SCRIPT = host::STAGING_PROBE_SH;

const char* const UNSTAGE_SCRIPT = host::UNSTAGE_SH;

const std::string COMPRESS_SCRIPT = host::script({{"M", joined(BACKUP_TAR_OPTIONS)}}, {host::COMPRESS_SH, host::SEAL_SH});

const char* const ZIP_SCRIPT = host::ZIP_SH;

const char* const TAR_SCRIPT = host::TAR_SH;

namespace {

const std::string restore_script =
    host::script({{"P", RESTORE_STATE}, {"M", joined(TAR_METADATA_OPTIONS)}}, {host::RESTORE_SH});

} // namespace

// Points into restore_script's own buffer, so that string must be defined first and stay
// unchanged.
const char* const RESTORE_SCRIPT = restore_script.c_str();

} // namespace ostrell::archive
