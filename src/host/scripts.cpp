/*
 * Builds the text of the helpers' shell programs once, when the program's globals are initialised.
 * Each is made by script(), which puts quoted NAME=VALUE lines ahead of the fixed pieces, so a
 * piece finds its variables set before its first command runs. The option lists and texts are
 * globals of one file, initialised from top to bottom, so whatever a text is made from has to be
 * defined above it.
 */
#include "host/scripts.hpp"

#include "engine/volumes.hpp"

#include <string_view>

namespace ostrell::host {

namespace {

// The value as one shell word: as it stands when nothing in it is special to the shell.
std::string shell_word(const std::string& value)
{
  static const std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  // An empty value fails this test on purpose and comes out as '', a visible empty word.
  if (!value.empty() && value.find_first_not_of(plain) == std::string::npos) {
    return value;
  }
  std::string word = "'";
  for (char c : value) {
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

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

std::string script(std::initializer_list<Value> values, std::initializer_list<const char*> pieces)
{
  std::string text;
  for (const auto& [name, value] : values) {
    // A joined list such as M holds spaces and a *, so it is quoted and reaches its variable as
    // one string.
    text += std::string(name) + "=" + shell_word(value) + "\n";
  }
  bool first = true;
  for (const char* piece : pieces) {
    text += (first ? "" : "\n") + std::string(piece);
    first = false;
  }
  return text;
}

const std::vector<std::string> TAR_METADATA_OPTIONS{"--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner"};

const std::vector<std::string> BACKUP_TAR_OPTIONS = [] {
  std::vector<std::string> options{"--exclude=backups/"};
  options.insert(options.end(), TAR_METADATA_OPTIONS.begin(), TAR_METADATA_OPTIONS.end());
  options.push_back("--sparse");
  return options;
}();

// The texts below are made from the option lists above, so they come after them.
const std::string PRECOPY_SCRIPT = script({{"C", joined(COPY_FILES)}}, {COPY_FUNCTIONS_SH, PRECOPY_SH});

const std::string STAGE_SCRIPT =
    script({{"M", joined(BACKUP_TAR_OPTIONS)}, {"C", joined(COPY_FILES)}}, {COPY_FUNCTIONS_SH, STAGE_SH});

const std::string COMPRESS_SCRIPT = script({{"M", joined(BACKUP_TAR_OPTIONS)}}, {ENCRYPT_SH, COMPRESS_SH, SEAL_SH});

const std::string TAR_AGE_SCRIPT = script({{"M", joined(BACKUP_TAR_OPTIONS)}}, {ENCRYPT_SH, TAR_AGE_SH, SEAL_SH});

const std::string STAGING_CHECK_SCRIPT = script({{"C", joined(COPY_FILES)}}, {COPY_FUNCTIONS_SH, STAGING_CHECK_SH});

const std::string ZIP_AGE_SCRIPT = script({}, {ENCRYPT_SH, ZIP_AGE_SH, SEAL_SH});

namespace {

const std::string restore_script =
    script({{"P", RESTORE_STATE}, {"M", joined(TAR_METADATA_OPTIONS)}}, {RESTORE_SH});

} // namespace

// The pointer is into restore_script's own buffer, so that string must be defined first and never
// change.
const char* const RESTORE_SCRIPT = restore_script.c_str();

const std::string VOLUME_SCRIPT = script({{"L", engine::STACK_NAMESPACE_LABEL}}, {VOLUME_SH});

} // namespace ostrell::host
