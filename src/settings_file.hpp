// The settings file and the Vault token file: root's files in folders only root writes, read once at start-up. The
// settings file holds NAME=value lines of the environment table and of rclone's own variables (RCLONE_*); the
// environment wins over it, variable by variable, where it gives a value that is not empty.
#pragma once

#include "settings.hpp"

#include <string>

namespace ostrell {

// The settings file read when OSTRELL_CONFIG is unset or empty; missing, it is no file.
inline constexpr const char* DEFAULT_CONFIG_FILE = "/etc/ostrell/ostrell.conf";

// Whether `name` is one of rclone's own variables: RCLONE_ and upper-case letters, digits and '_'.
bool is_rclone_variable(const std::string& name);

// Throws Error beginning with `what` (the file's name for the operator) when the folders of the file `path` let
// another user replace it (unsafe_folder()), naming the folder and the fix.
void check_folder(const std::string& what, const std::string& path);

// The variables `text` sets: NAME=value lines of the table's names and of rclone's (RCLONE_*), '#' comment lines and
// blank lines; a value is the rest of the line after the first '=', blanks around it trimmed and one pair of matching
// surrounding quotes removed, nothing expanded. Throws Error naming `path` and the line (never its value) for an unknown name, a line without
// '=', a name given twice, VAULT_TOKEN or OSTRELL_CONFIG.
Environment parse_settings_file(const std::string& text, const std::string& path);

// parse_settings_file() of the file `path`, which must be a regular file of root's that neither its group nor others
// may write (opened without following a link), in folders no one else may write (check_folder()), and root's alone to
// read when it sets a variable of rclone's that may hold a credential (RCLONE_CONFIG_*, or a name with PASS, SECRET,
// KEY, TOKEN, CREDENTIAL, AUTH); throws Error naming the file, what is wrong and the fix.
Environment read_settings_file(const std::string& path);

// The settings file's path: OSTRELL_CONFIG when set and not empty, else DEFAULT_CONFIG_FILE.
std::string config_path(const Environment& environment);

// The settings file the environment names (OSTRELL_CONFIG, else DEFAULT_CONFIG_FILE) as read_settings_file() reads
// it; nothing set when the default file does not exist. Throws Error when a named file cannot be read.
Environment settings_file_of(const Environment& environment);

// `file` with every variable `environment` sets replaced by its value there, except an empty one, which never turns
// off what the file sets (it stays empty where the file sets nothing).
Environment merge_settings(const Environment& file, const Environment& environment);

// The token in the file `path` (VAULT_TOKEN_FILE), without its trailing line feed and blanks; "" for an empty file.
// The file must be a regular file of root's that no one else may read or write (opened without following a link), in
// folders no one else may write (check_folder());
// throws Error naming the file, what is wrong and the fix, never the content.
std::string read_token_file(const std::string& path);

} // namespace ostrell
