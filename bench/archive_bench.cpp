// What checking an archive costs on a 1 GiB volume (half random bytes, half text), with the
// program's own helper command lines on the real engine: the backup's archive step, its
// read-back and checksum (seal), the restore's check before anything stops, and the restore
// with its all-or-nothing steps, and the archive step compressed by pigz, each as a ratio to
// the archive step with plain gzip.
#include "archive/runner.hpp"
#include "host/calls.hpp"
#include "support/support.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <iostream>

using namespace ostrell;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double timed(const archive::CommandLine& command, const std::string& name)
{
  const auto start = Clock::now();
  testing_support::LogCapture quiet;
  if (!archive::run_command(command, name)) {
    throw std::runtime_error(name + " failed:\n" + quiet.text());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
  const std::string image = testing_support::helper_image();
  const std::string volume = testing_support::unique_name("ostrellbenchvol");
  testing_support::must_run({"docker", "volume", "create", volume});
  testing_support::TempDir store;
  const std::string root = store.path().string() + "/";
  // 512 MiB of random bytes and 512 MiB of text, in 16 files.
  testing_support::must_run(
      {"docker", "run", "--rm", "-v", volume + ":/data", image, "sh", "-c",
       "for i in 1 2 3 4 5 6 7 8; do dd if=/dev/urandom of=/data/random$i bs=1M count=64 status=none; "
       "seq 1 20000000 | head -c 67108864 >/data/text$i; done"});
  const std::string partial = "/backup/v.tar.gz.partial";
  const double archive_step = timed(archive::render(host::tar_backup_command(root, image, volume, partial)), "Volume Backup");
  // The same archive step compressed by pigz (the helper image's), for its ratio.
  const double pigz_step =
      timed(archive::render(host::tar_backup_command(root, image, volume, "/backup/p.tar.gz", true)), "Volume Backup");
  fs::remove(store.path() / "p.tar.gz");
  const double seal = timed(archive::render(host::seal_command(root, image, volume, partial, "v.tar.gz", true)), "Archive Check");
  fs::rename(store.path() / "v.tar.gz.partial", store.path() / "v.tar.gz");
  fs::rename(store.path() / "v.tar.gz.partial.sha256", store.path() / "v.tar.gz.sha256");
  const double check = timed(archive::render(host::archive_check_command(root, image, "/backup/v.tar.gz")), "Archive Check");
  const double restore = timed(
      archive::render(host::tar_restore_command(root, image, volume, "/backup/v.tar.gz", host::new_restore_state(), false)),
      "Volume Restore");
  // The same unpacking without the all-or-nothing steps, for their share of the restore.
  const double plain = timed({"docker", "run", "--rm", "-v", volume + ":/data", "-v", root + ":/backup:ro", image, "tar",
                              "xzf", "/backup/v.tar.gz", "-C", "/data"},
                             "Plain Restore");
  testing_support::must_run({"docker", "volume", "rm", volume});

  const auto size = fs::file_size(store.path() / "v.tar.gz");
  std::cout << fmt::format("1 GiB volume, archive {:.0f} MiB\n", size / 1048576.0);
  std::cout << fmt::format("{:<44} {:>8} {:>8}\n", "step", "seconds", "ratio");
  const auto row = [&](const std::string& name, double seconds) {
    std::cout << fmt::format("{:<44} {:>8.2f} {:>8.2f}\n", name, seconds, seconds / archive_step);
  };
  row("archive step (tar czf)", archive_step);
  row("archive step with pigz (tar -I pigz)", pigz_step);
  row("backup read-back and checksum (seal)", seal);
  row("restore check before anything stops", check);
  row("restore, all or nothing", restore);
  row("plain tar xzf over the volume", plain);
  return 0;
}
