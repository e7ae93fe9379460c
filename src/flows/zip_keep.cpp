/*
 * Runs a helper over a volume and turns its report into text: lines for the plan and one sentence
 * for the warning. Both texts take the same optional result, where nothing means "not measured"
 * and is kept apart from "measured, nothing lost": the plan says it could not measure, the warning
 * stays silent for both. They share one list of kinds, so their wording and order agree.
 */
#include "flows/zip_keep.hpp"

#include "flows/helper_run.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ostrell::flows {

namespace {

// Each kind with the words the plan and the warning use for it.
struct KindWords {
  // Refers into the ZipLosses given to kinds(), which must outlive the list.
  const host::ZipLoss& loss;
  const char* what;
};

std::vector<KindWords> kinds(const host::ZipLosses& losses)
{
  return {{losses.hard_links, "hard links"},
          {losses.holes, "holes"},
          {losses.extended_attributes, "extended attributes"},
          {losses.acls, "ACLs"}};
}

std::string entries(size_t count)
{
  return fmt::format("{} {}", count, count == 1 ? "entry" : "entries");
}

} // namespace

std::optional<host::ZipLosses> measure_zip_losses(const Run& run, const std::string& volume)
{
  std::string out;
  try {
    if (run_helper(run, host::zip_losses_command(run.helper.image(), volume, host::ZIP_LOSSES_SHOWN),
                   "Volume Check", volume, {.output = &out})) {
      return host::parse_zip_losses(out);
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::info("What a zip of volume '{}' cannot keep was not measured: {}", volume, e.what());
  }
  // Reached after an Error and also when run_helper gave false; output from such a run is never
  // parsed, so no partial count gets out.
  return std::nullopt;
}

std::vector<std::string> zip_loss_lines(const std::optional<host::ZipLosses>& losses)
{
  if (!losses) {
    return {"    what a zip cannot keep (hard links, holes, extended attributes, ACLs) could not be measured"};
  }
  std::vector<std::string> lines;
  for (const auto& [loss, what] : kinds(*losses)) {
    if (!loss.count) {
      continue;
    }
    std::string names;
    for (const auto& name : loss.names) {
      names += (names.empty() ? "'" : ", '") + printable(name) + "'";
    }
    // With a count of 5 and the names a and b this gives "'a', 'b' and 3 more"; the test keeps the
    // subtraction above zero.
    if (loss.count > loss.names.size()) {
      names += fmt::format(" and {} more", loss.count - loss.names.size());
    }
    lines.push_back(fmt::format("    a zip cannot keep the {} of {}: {}", what, entries(loss.count), names));
  }
  return lines;
}

std::optional<std::string> zip_loss_warning(const std::string& volume, const std::optional<host::ZipLosses>& losses)
{
  if (!losses || !losses->any()) {
    return std::nullopt;
  }
  std::string lost;
  for (const auto& [loss, what] : kinds(*losses)) {
    if (loss.count) {
      lost += fmt::format("{}the {} of {}", lost.empty() ? "" : ", ", what, entries(loss.count));
    }
  }
  return fmt::format("The zip of volume '{}' did not keep {} (named in the plan): a restore of it gives separate "
                     "files for hard links, zeros written for holes, and no such attributes.",
                     volume, lost);
}

} // namespace ostrell::flows
