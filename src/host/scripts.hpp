// The helpers' shell programs (`sh -c SCRIPT NAME ARGS...`), one file each in
// src/host/scripts/, compiled in at build time (CMakeLists.txt): each text is its file below
// the header, which says what the script does, its arguments and what it needs of the helper
// image. What a script shares with the program (an option list, a name) is defined on the
// program's side and handed to it by script(), never spelt in the file.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace ostrell::host {

extern const char CHECK_SH[];          // check.sh
extern const char SEAL_SH[];           // seal.sh
extern const char COPY_FUNCTIONS_SH[]; // copy_functions.sh, what precopy.sh and stage.sh begin with
extern const char PRECOPY_SH[];        // precopy.sh
extern const char STAGE_SH[];          // stage.sh
extern const char STAGING_PROBE_SH[];  // staging_probe.sh
extern const char UNSTAGE_SH[];        // unstage.sh
extern const char COMPRESS_SH[];       // compress.sh, followed by seal.sh
extern const char ZIP_SH[];            // zip.sh
extern const char TAR_SH[];            // tar.sh
extern const char RESTORE_SH[];        // restore.sh
extern const char HOOK_SH[];           // hook.sh
extern const char HOOK_END_SH[];       // hook_end.sh
extern const char SWEEP_SH[];          // sweep.sh
extern const char PROBE_SH[];          // probe.sh
extern const char JOB_SH[];            // job.sh, the wrapper of a helper job
extern const char VOLUME_CHECK_SH[];   // volume_check.sh
extern const char NODE_CHECK_SH[];     // node_check.sh

// A shell variable the program hands a script, and its value.
using Value = std::pair<const char*, std::string>;

// A script as its shell is given it: a line "NAME=VALUE" for each of `values` (the value in
// single quotes where the shell would split or expand it), then each of `pieces` on lines of
// its own, in order.
std::string script(std::initializer_list<Value> values, std::initializer_list<const char*> pieces);

} // namespace ostrell::host
