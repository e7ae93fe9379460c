// What a volume backup's zip keeps: the volume's entries whose hard links, holes, extended attributes or ACLs are
// lost in it, measured before anything stops and named in the plan and once more after the backup.
#pragma once

#include "host/zip_losses.hpp"
#include "run.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// The zip-losses helper run once on the volume's node, read-only; nothing when it could not measure it whole.
std::optional<host::ZipLosses> measure_zip_losses(const Run& run, const std::string& volume);

// The plan's lines under the volume (indented by four): one per kind found, with the count and the first names
// (printable()); one saying they could not be measured for nothing; none for a volume a zip keeps whole.
std::vector<std::string> zip_loss_lines(const std::optional<host::ZipLosses>& losses);

// The WARNING after a volume's zip was written: the counts of what it did not keep; nothing when it kept all.
std::optional<std::string> zip_loss_warning(const std::string& volume, const std::optional<host::ZipLosses>& losses);

} // namespace ostrell::flows
