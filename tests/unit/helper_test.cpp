// Helper command lines: the store's host paths in the container, the mounts of a copy.
#include "host/helper.hpp"
#include "archive/runner.hpp"
#include "host/scripts.hpp"
#include "archive/store.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace ostrell;

TEST(Helper, MapsHostPathsOfTheStoreToTheContainer)
{
  const host::Helper helper("img:latest", archive::Store("/srv/b/"), {"--host", "unix:///x.sock"});
  EXPECT_EQ(helper.container_path("/srv/b/shop/shop_db/a.tar.gz"), "/backup/shop/shop_db/a.tar.gz");
  EXPECT_THROW(helper.container_path("/srv/bb/shop/a.tar.gz"), Error);
  EXPECT_THROW(helper.container_path("/srv/b/"), Error);
  const archive::NewArchive zip{"app_db", "/srv/b/app/app_db", "/srv/b/app/app_db/app_db_backup_20261215_000000.zip"};
  EXPECT_EQ(archive::render(helper.zip_backup("app_db", zip)),
            archive::render(host::zip_backup_command("/srv/b/", "img:latest", "app_db",
                                        "/backup/app/app_db/app_db_backup_20261215_000000.zip.partial")));
  const archive::NewArchive tar{"app_db", "/srv/b/app/app_db", "/srv/b/app/app_db/x.tar.gz"};
  EXPECT_EQ(archive::render(helper.tar_backup("app_db", tar))[14], "/backup/app/app_db/x.tar.gz.partial");
  const auto restore = archive::render(helper.tar_restore("app_db", "/srv/b/app/app_db/x.tar.gz", false, host::new_restore_state()));
  EXPECT_EQ(restore, archive::render(host::tar_restore_command("/srv/b/", "img:latest", "app_db", "/backup/app/app_db/x.tar.gz",
                                                  restore[restore.size() - 2], false)))
      << "the engine's options are added when it runs, not to the command shown";
  const auto again = archive::render(helper.tar_restore("app_db", "/srv/b/app/app_db/x.tar.gz", true, host::new_restore_state()));
  EXPECT_EQ(again.back(), "merge");
  EXPECT_TRUE(again[again.size() - 2].starts_with(std::string(host::RESTORE_STATE) + "-"));
  EXPECT_NE(again[again.size() - 2], restore[restore.size() - 2]) << "every restore draws its state folder's name";
  EXPECT_EQ(archive::render(helper.archive_check("/srv/b/app/app_db/x.tar.gz")).back(), "/backup/app/app_db/x.tar.gz");
  // A copy's helpers mount the engine's volume of that name; only the store's names carry the node.
  const archive::NewArchive copy{"app_logs@node2", "/srv/b/app/app_logs@node2",
                                 "/srv/b/app/app_logs@node2/app_logs@node2_backup_20261215_000000.tar.gz"};
  for (const auto& command : {archive::render(helper.tar_backup(copy.volume, copy)), archive::render(helper.zip_backup(copy.volume, copy)),
                              archive::render(helper.tar_restore(copy.volume, copy.path, false, host::new_restore_state())), archive::render(helper.restore_undo(copy.volume)),
                              archive::render(helper.seal(copy)), archive::render(helper.archive_check(copy.path, copy.volume)),
                              archive::render(helper.stage({copy.volume, "app_db"}, "/stage"))}) {
    const auto mount = std::find_if(command.begin(), command.end(),
                                    [](const std::string& arg) { return arg.starts_with("app_logs"); });
    ASSERT_NE(mount, command.end()) << archive::joined_form(command);
    EXPECT_TRUE(mount->starts_with("app_logs:/data")) << *mount;
  }
  EXPECT_EQ(helper.execution().log_folder, "");
  EXPECT_EQ(host::Helper("img:latest", archive::Store("/srv/b/"), {}, "", "/scratch").execution().log_folder,
            "/scratch")
      << "TMPDIR's folder keeps a failed helper's long output";
}
