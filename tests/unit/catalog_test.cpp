// The catalog: archives, backup runs, retention.
#include "archive/catalog.hpp"
#include "archive/store.hpp"
#include "support/support.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

using namespace ostrell;

namespace {

// A store with the given files (relative to its root) holding their names as content.
struct CatalogFixture {
  testing_support::TempDir dir;
  archive::Store store{dir.path().string() + "/"};
  void add(const std::string& relative)
  {
    std::filesystem::create_directories((dir.path() / relative).parent_path());
    testing_support::write_file(dir.path() / relative, relative);
  }
  std::string at(const std::string& relative) const { return (dir.path() / relative).string(); }
};

} // namespace

TEST(Catalog, RunsAndRetention)
{
  CatalogFixture f;
  // Three runs of shop (db and media), the middle one interrupted after db; zips of the volume
  // backup beside them; an old archive from before the manifests; a partial file.
  for (const char* time : {"20261201_000000", "20261202_000000", "20261203_000000"}) {
    for (const char* volume : {"shop_db", "shop_media"}) {
      if (std::string(time) == "20261202_000000" && std::string(volume) == "shop_media") {
        continue;
      }
      f.add(fmt::format("shop/{0}/{0}_backup_{1}.tar.gz", volume, time));
      f.add(fmt::format("shop/{0}/{0}_backup_{1}.tar.gz.sha256", volume, time));
    }
    if (std::string(time) != "20261202_000000") {
      archive::write_manifest(f.store, "shop", time,
                              {{"shop_db", f.at(fmt::format("shop/shop_db/shop_db_backup_{}.tar.gz", time))},
                               {"shop_media", f.at(fmt::format("shop/shop_media/shop_media_backup_{}.tar.gz", time))}});
    }
  }
  f.add("shop/shop_db/shop_db_backup_20261130_000000.tar.gz");
  f.add("shop/shop_db/shop_db_backup_20261204_000000.tar.gz.partial");
  for (const char* time : {"20261201_120000", "20261202_120000", "20261203_120000"}) {
    f.add(fmt::format("shop/shop_db/shop_db_backup_{}.zip", time));
  }
  f.add("shop/shop_db/notes.txt");

  const auto runs = archive::backup_runs(f.store, "shop");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].time, "20261203_000000");
  EXPECT_EQ(runs[1].volumes.at("shop_media"), f.at("shop/shop_media/shop_media_backup_20261201_000000.tar.gz"));
  EXPECT_EQ(archive::run_at(runs, std::nullopt)->time, "20261203_000000");
  EXPECT_EQ(archive::run_at(runs, "20261202_235959")->time, "20261201_000000");
  EXPECT_FALSE(archive::run_at(runs, "20261130_000000"));

  const auto db = archive::archives_in(f.store, "shop", "shop_db");
  ASSERT_EQ(db.size(), 7u) << "four tar.gz and three zips; no partial, no other file";
  EXPECT_EQ(db[0].name, "shop_db_backup_20261203_120000.zip");
  EXPECT_TRUE(db[0].zip);
  EXPECT_TRUE(db[1].checked);
  EXPECT_FALSE(db.back().checked);

  using V = std::vector<std::string>;
  EXPECT_EQ(archive::prune_plan(f.store, 2),
            (V{f.at("shop/shop_db/shop_db_backup_20261130_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261201_120000.zip"),
               f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz.sha256")}))
      << "the two newest runs stay, with the newest two zips";
  EXPECT_EQ(archive::prune_plan(f.store, 2, "shop"), archive::prune_plan(f.store, 2)) << "the one folder there is";
  EXPECT_TRUE(archive::prune_plan(f.store, 2, "other").empty()) << "another folder's plan has none of shop's";
  EXPECT_EQ(archive::prune_plan(f.store, 1),
            (V{f.at("shop/shop_db/shop_db_backup_20261130_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz.sha256"),
               f.at("shop/shop_db/shop_db_backup_20261201_120000.zip"),
               f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz"),
               f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz.sha256"),
               f.at("shop/shop_db/shop_db_backup_20261202_120000.zip"),
               f.at("shop/shop_media/shop_media_backup_20261201_000000.tar.gz"),
               f.at("shop/shop_media/shop_media_backup_20261201_000000.tar.gz.sha256"),
               f.at("shop/shop_run_20261201_000000.json")}));
}

// A volume that left the stack keeps its last archive, however old its run: prune never takes
// the newest archive of a folder.
// Two runs of the hour that repeats (Europe/Berlin, 2026-10-25 02:00-02:59): the run written last is the newest and
// its archive the volume's newest, though its name's local time is the earlier.
TEST(Catalog, TheRunWrittenLastInTheRepeatedHourIsTheNewest)
{
  {
    const testing_support::EnvOverride zone(testing_support::EnvOverride::Values{{"TZ", "Europe/Berlin"}});
    ::tzset();
    CatalogFixture f;
    const auto at = [](std::int64_t seconds) {
      return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    };
    const std::int64_t first_0230 = 1792888200; // 00:30 UTC; the second 02:30 is 01:30 UTC
    const struct {
      const char* time;
      std::int64_t written;
    } runs[] = {{"20261025_023011", first_0230 + 11}, {"20261025_023000", first_0230 + 3600}};
    for (const auto& run : runs) {
      const std::string archive = fmt::format("shop/shop_db/shop_db_backup_{}.tar.gz", run.time);
      f.add(archive);
      std::filesystem::last_write_time(f.at(archive), at(run.written));
      archive::write_manifest(f.store, "shop", run.time, {{"shop_db", f.at(archive)}});
      std::filesystem::last_write_time(archive::manifest_path(f.store, "shop", run.time), at(run.written));
    }
    const auto found = archive::backup_runs(f.store, "shop");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].time, "20261025_023000");
    EXPECT_EQ(archive::run_at(found, std::nullopt)->time, "20261025_023000");
    const auto archives = archive::archives_in(f.store, "shop", "shop_db");
    ASSERT_EQ(archives.size(), 2u);
    EXPECT_EQ(archives[0].time, "20261025_023000");
    EXPECT_EQ(f.store.latest("shop", "shop_db"), f.at("shop/shop_db/shop_db_backup_20261025_023000.tar.gz"));
    // Retention keeps the one written last.
    EXPECT_EQ(archive::prune_plan(f.store, 1),
              (std::vector<std::string>{f.at("shop/shop_db/shop_db_backup_20261025_023011.tar.gz"),
                                        archive::manifest_path(f.store, "shop", "20261025_023011")}));
  }
  ::tzset();
}

TEST(Catalog, PruneNeverTakesTheNewestArchiveOfAFolder)
{
  CatalogFixture f;
  const auto archive_of = [](const std::string& volume, const std::string& time) {
    return fmt::format("shop/{0}/{0}_backup_{1}.tar.gz", volume, time);
  };
  for (const std::string time : {"20261201_000000", "20261203_000000"}) {
    std::map<std::string, std::string> volumes;
    for (const std::string volume : {"shop_db", "shop_old"}) {
      if (volume == "shop_old" && time != "20261201_000000") {
        continue; // removed from the stack after the first run
      }
      f.add(archive_of(volume, time));
      volumes[volume] = f.at(archive_of(volume, time));
    }
    archive::write_manifest(f.store, "shop", time, volumes);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(archive::prune_plan(f.store, 1),
            (V{f.at(archive_of("shop_db", "20261201_000000")), f.at("shop/shop_run_20261201_000000.json")}))
      << "shop_old's only archive stays";
}

TEST(Catalog, AManifestKeepsEachVolumesDriverAndAnOlderOneReadsAsLocal)
{
  CatalogFixture f;
  for (const char* item : {"shop/shop_db/shop_db_backup_20261201_000000.tar.gz",
                           "shop/shop_nfs@node2/shop_nfs@node2_backup_20261201_000000.tar.gz"}) {
    f.add(item);
    f.add(std::string(item) + ".sha256");
  }
  archive::write_manifest(f.store, "shop", "20261201_000000",
                          {{"shop_db", f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz")},
                           {"shop_nfs@node2", f.at("shop/shop_nfs@node2/shop_nfs@node2_backup_20261201_000000.tar.gz")}},
                          {{"shop_nfs", {"local", true}}});
  // A manifest of an older version: no driver.
  testing_support::write_file(f.at("shop/shop_run_20261202_000000.json"),
                              R"({"stack": "shop", "time": "20261202_000000", "volumes": [{"volume": "shop_db",
                              "archive": "shop_db/shop_db_backup_20261201_000000.tar.gz", "sha256": "x"}]})");
  const auto runs = archive::backup_runs(f.store, "shop");
  ASSERT_EQ(runs.size(), 2u);
  using D = archive::VolumeDriver;
  EXPECT_EQ(runs[0].drivers, (std::map<std::string, D>{{"shop_db", D{}}}));
  EXPECT_EQ(runs[1].drivers, (std::map<std::string, D>{{"shop_db", D{}}, {"shop_nfs@node2", D{"local", true}}}))
      << "a copy takes its volume's driver";
}

// A manifest is outside input: one that names what no backup writes is no run to restore, and says why; the checksum
// each run gives its archives is what a restore compares.
TEST(Catalog, AManifestNamingWhatNoBackupWritesIsUnusable)
{
  CatalogFixture f;
  const std::string db = "shop_db/shop_db_backup_20261201_000000.tar.gz";
  f.add("shop/" + db);
  f.add("shop/shop_media/shop_media_backup_20261201_000000.tar.gz");
  const std::string sum(64, 'a');
  const auto manifest = [&](const std::string& time, const std::string& volume, const std::string& archive) {
    testing_support::write_file(f.at("shop/shop_run_" + time + ".json"),
                                R"({"stack": "shop", "time": ")" + time + R"(", "volumes": [{"volume": ")" + volume +
                                    R"(", "archive": ")" + archive + R"(", "sha256": ")" + sum + R"("}]})");
  };
  const struct {
    std::string volume, archive;
    std::string why; // "" for a usable run
  } cases[] = {
      {"shop_db", db, ""},
      {"shop_db@node2", db, ""},
      {"../etc", db, "its manifest names '../etc', which is no volume name"},
      {"shop/db", db, "which is no volume name"},
      {"other_vol", db, "gives volume 'other_vol' the archive '" + db + "', which is not one of that volume's folder"},
      {"shop_db", "shop_media/shop_media_backup_20261201_000000.tar.gz", "not one of that volume's folder"},
      {"shop_db", "shop_db/../shop_media/shop_media_backup_20261201_000000.tar.gz", "not one of that volume's folder"},
      {"shop_db", "/etc/shadow", "not one of that volume's folder"},
      {"shop_db", "shop_db/notes.txt", "not one of that volume's folder"},
      {"shop_db", "shop_db/shop_media_backup_20261201_000000.tar.gz", "not one of that volume's folder"},
  };
  for (const auto& c : cases) {
    for (const auto& entry : std::filesystem::directory_iterator(f.at("shop"))) {
      if (entry.path().extension() == ".json") {
        std::filesystem::remove(entry.path());
      }
    }
    manifest("20261201_000000", c.volume, c.archive);
    const auto all = archive::backup_runs(f.store, "shop", true);
    ASSERT_EQ(all.size(), 1u) << c.volume << " " << c.archive;
    EXPECT_NE(all[0].unusable.find(c.why), std::string::npos) << all[0].unusable;
    EXPECT_EQ(all[0].unusable.empty(), c.why.empty()) << all[0].unusable;
    EXPECT_EQ(archive::backup_runs(f.store, "shop").size(), c.why.empty() ? 1u : 0u) << c.volume << " " << c.archive;
    EXPECT_EQ(archive::listed_checksum(f.store, "shop", f.at("shop/" + db)),
              c.why.empty() ? std::optional<std::string>(sum) : std::nullopt)
        << c.volume << " " << c.archive;
    if (c.why.empty()) {
      EXPECT_EQ(all[0].sums.at(c.volume), sum);
      EXPECT_EQ(all[0].volumes.at(c.volume), f.at("shop/" + db));
    } else {
      EXPECT_TRUE(all[0].volumes.empty()) << "an unusable run names no archive";
    }
  }
  EXPECT_FALSE(archive::listed_checksum(f.store, "shop", f.at("shop/shop_media/shop_media_backup_20261201_000000.tar.gz")))
      << "an archive no manifest names";
}

TEST(Catalog, LinksBelowTheRootAreNotPartOfTheStore)
{
  namespace fs = std::filesystem;
  CatalogFixture f;
  testing_support::TempDir elsewhere;
  const auto outside = [&](const std::string& relative) {
    fs::create_directories((elsewhere.path() / relative).parent_path());
    testing_support::write_file(elsewhere.path() / relative, relative);
    return elsewhere.path() / relative;
  };
  for (const char* time : {"20261201_000000", "20261202_000000", "20261203_000000"}) {
    f.add(fmt::format("shop/shop_db/shop_db_backup_{}.tar.gz", time));
    outside(fmt::format("linked/linked_db/linked_db_backup_{}.tar.gz", time));
    outside(fmt::format("media/shop_media_backup_{}.tar.gz", time));
  }
  f.add("shop/shop_db/shop_db_backup_20261202_000000.tar.gz.sha256");
  // A linked stack folder, a linked volume folder, a linked archive and a linked checksum; a
  // manifest that is a link, and one whose archive lies behind the linked volume folder.
  fs::create_directory_symlink(elsewhere.path() / "linked", f.at("linked"));
  fs::create_directory_symlink(elsewhere.path() / "media", f.at("shop/shop_media"));
  fs::create_symlink(outside("old.tar.gz"), f.at("shop/shop_db/shop_db_backup_20261130_000000.tar.gz"));
  fs::create_symlink(outside("sum"), f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz.sha256"));
  archive::write_manifest(f.store, "shop", "20261203_000000",
                          {{"shop_media", f.at("shop/shop_media/shop_media_backup_20261203_000000.tar.gz")}});
  testing_support::write_file(elsewhere.path() / "run.json",
                              R"({"stack":"shop","time":"20261202_000000","volumes":[{"volume":"shop_db",)"
                              R"("archive":"shop_db/shop_db_backup_20261202_000000.tar.gz","sha256":""}]})");
  fs::create_symlink(elsewhere.path() / "run.json", f.at("shop/shop_run_20261202_000000.json"));

  using V = std::vector<std::string>;
  EXPECT_EQ(f.store.applications(), V{"shop"});
  EXPECT_EQ(f.store.volume_folders("shop"), V{"shop_db"});
  EXPECT_EQ(f.store.volume_folders("linked"), V{});
  EXPECT_TRUE(archive::archives_in(f.store, "linked", "linked_db").empty());
  EXPECT_TRUE(archive::archives_in(f.store, "shop", "shop_media").empty());
  EXPECT_FALSE(f.store.latest("shop", "shop_media"));
  EXPECT_TRUE(archive::backup_runs(f.store, "shop").empty());
  const auto db = archive::archives_in(f.store, "shop", "shop_db");
  ASSERT_EQ(db.size(), 3u) << "the real archives, not the link";
  EXPECT_TRUE(db[1].checked);
  EXPECT_FALSE(db[2].checked) << "a linked checksum is none";
  EXPECT_EQ(archive::prune_plan(f.store, 1), (V{f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz"),
                                                f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz"),
                                                f.at("shop/shop_db/shop_db_backup_20261202_000000.tar.gz.sha256")}));

  // The root itself may be a link.
  fs::create_directory_symlink(f.dir.path(), elsewhere.path() / "root");
  const archive::Store through((elsewhere.path() / "root").string() + "/");
  EXPECT_EQ(through.applications(), V{"shop"});
  EXPECT_EQ(archive::archives_in(through, "shop", "shop_db").size(), 3u);

  const struct {
    std::string path;
    bool contained;
  } cases[] = {
      {f.store.root(), true},           {f.at("shop") + "/", true},    {f.at("shop/shop_db/x.tar.gz"), true},
      {f.at("missing/x"), true},        {f.at("linked"), false},       {f.at("linked") + "/", false},
      {f.at("linked/linked_db"), false}, {f.at("shop/shop_media/x"), false}, {f.at("shop/../shop"), false},
      {"/elsewhere/shop", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.store.contains(c.path), c.contained) << c.path;
  }

  const std::string beyond = f.at("linked/linked_db/linked_db_backup_20261201_000000.tar.gz");
  EXPECT_EQ(f.store.remove(beyond), std::errc::too_many_symbolic_link_levels) << "no removing through a link";
  EXPECT_TRUE(fs::exists(beyond));
  EXPECT_FALSE(f.store.remove(f.at("shop/shop_db/shop_db_backup_20261130_000000.tar.gz")));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "old.tar.gz")) << "a link goes, not what it points to";
  EXPECT_FALSE(f.store.remove(f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz")));
  EXPECT_FALSE(fs::exists(f.at("shop/shop_db/shop_db_backup_20261201_000000.tar.gz")));
  EXPECT_FALSE(f.store.remove(f.at("shop/shop_db/gone"))) << "a file already gone";
  // Nor is a new archive's folder made, nor its mode changed, through one.
  const auto linked_mode = fs::status(elsewhere.path() / "linked").permissions();
  EXPECT_THROW(f.store.create("linked", "linked_db", archive::TAR_GZ), Error);
  EXPECT_THROW(f.store.create("shop", "shop_media", archive::TAR_GZ), Error);
  EXPECT_EQ(fs::status(elsewhere.path() / "linked").permissions(), linked_mode);
}

TEST(Catalog, PartialFilesOfEndedRunsAreRemoved)
{
  testing_support::TempDir dir;
  const std::string root = dir.path().string() + "/";
  const archive::Store mine(root, "host=h pid=1 start=1");
  const archive::Store theirs(root, "host=h pid=2 start=2");
  const auto ended = mine.create("shop", "shop_db", archive::TAR_GZ);
  const auto going = theirs.create("shop", "shop_web", archive::TAR_GZ);
  EXPECT_FALSE(std::filesystem::exists(ended.partial_owner())) << "named only once a helper is about to write";
  mine.claim(ended);
  theirs.claim(going);
  // zip's temporary file, as an older version let zip write it beside the partial file; one beside the run that
  // goes stays.
  const std::string temporary = ended.folder + "/ziAb3x9Q";
  const std::string theirs_temporary = going.folder + "/zi7kLm2P";
  for (const auto& file : {ended.partial(), ended.partial_checksum(), going.partial(), temporary, theirs_temporary}) {
    testing_support::write_file(file, "half written");
  }
  testing_support::write_file(ended.folder + "/zip-notes.txt", "not zip's: a name of another form");
  EXPECT_EQ(mine.remove_ended_partials([](const std::string& owner) { return owner == "host=h pid=1 start=1"; }),
            (std::vector<std::string>{ended.partial(), temporary}));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_TRUE(std::filesystem::exists(theirs_temporary));
  EXPECT_TRUE(std::filesystem::exists(ended.folder + "/zip-notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(ended.partial()));
  EXPECT_FALSE(std::filesystem::exists(ended.partial_checksum()));
  EXPECT_FALSE(std::filesystem::exists(ended.partial_owner()));
  EXPECT_TRUE(std::filesystem::exists(going.partial())) << "a run that still goes keeps its partial file";
  EXPECT_TRUE(std::filesystem::exists(going.partial_owner()));
  theirs.discard(going);
  EXPECT_FALSE(std::filesystem::exists(going.partial_owner())) << "it goes with the partial file";
}

TEST(Catalog, ArchivesFromDifferentRunsAreNoticed)
{
  const auto archives = [](std::vector<std::string> times) {
    std::vector<archive::StoredArchive> list;
    for (const auto& time : times) {
      list.push_back({"", "", time, false, 0, false});
    }
    return list;
  };
  // One run a day: db at 00:10, media at 00:12.
  EXPECT_FALSE(archive::mixes_runs({{"db", archives({"20261203_001000", "20261202_001000"})},
                                    {"media", archives({"20261203_001200", "20261202_001200"})}}));
  // The last run was interrupted after db: db's newest is from it, media's from the run before.
  EXPECT_TRUE(archive::mixes_runs({{"db", archives({"20261203_004600", "20261203_004405"})},
                                   {"media", archives({"20261203_004420", "20261202_004420"})}}));
  EXPECT_FALSE(archive::mixes_runs({{"db", archives({"20261203_001000"})}, {"media", archives({})}}));
}

// Encrypted archives (".age") sit beside the plain ones: listed, chosen and pruned as archives of
// the same volume and time, a plain and an encrypted one of the same second being one time.
TEST(Catalog, EncryptedArchivesBesideThePlainOnes)
{
  CatalogFixture f;
  const auto db = [](const std::string& time, const std::string& ending) {
    return fmt::format("shop/shop_db/shop_db_backup_{}{}", time, ending);
  };
  const struct {
    const char* time;
    const char* ending;
    bool in_run; // named by the run of its time
  } files[] = {
      {"20261201_000000", ".tar.gz", true},      {"20261202_000000", ".tar.gz.age", true},
      {"20261203_000000", ".tar.gz", false},     {"20261203_000000", ".tar.gz.age", true},
      {"20261201_120000", ".zip", false},        {"20261202_120000", ".zip.age", false},
      {"20261203_120000", ".zip", false},        {"20261203_120000", ".zip.age", false},
      {"20261204_000000", ".tar.gz.age.partial", false},
  };
  for (const auto& file : files) {
    f.add(db(file.time, file.ending));
    if (file.in_run) {
      f.add(db(file.time, file.ending) + ".sha256");
      archive::write_manifest(f.store, "shop", file.time, {{"shop_db", f.at(db(file.time, file.ending))}});
    }
  }

  const auto archives = archive::archives_in(f.store, "shop", "shop_db");
  const struct {
    std::string name;
    bool zip;
    bool encrypted;
    bool checked;
  } listed[] = {
      {"shop_db_backup_20261203_120000.zip.age", true, true, false},
      {"shop_db_backup_20261203_120000.zip", true, false, false},
      {"shop_db_backup_20261203_000000.tar.gz.age", false, true, true},
      {"shop_db_backup_20261203_000000.tar.gz", false, false, false},
      {"shop_db_backup_20261202_120000.zip.age", true, true, false},
      {"shop_db_backup_20261202_000000.tar.gz.age", false, true, true},
      {"shop_db_backup_20261201_120000.zip", true, false, false},
      {"shop_db_backup_20261201_000000.tar.gz", false, false, true},
  };
  ASSERT_EQ(archives.size(), std::size(listed)) << "no partial file";
  for (size_t i = 0; i < archives.size(); ++i) {
    EXPECT_EQ(archives[i].name, listed[i].name) << i;
    EXPECT_EQ(archives[i].zip, listed[i].zip) << listed[i].name;
    EXPECT_EQ(archives[i].encrypted, listed[i].encrypted) << listed[i].name;
    EXPECT_EQ(archives[i].checked, listed[i].checked) << listed[i].name;
    EXPECT_EQ(archives[i].time, listed[i].name.substr(std::string("shop_db_backup_").size(), 15));
  }

  const auto runs = archive::backup_runs(f.store, "shop");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(archive::run_at(runs, "20261202_235959")->volumes.at("shop_db"),
            f.at(db("20261202_000000", ".tar.gz.age")));

  using V = std::vector<std::string>;
  const struct {
    unsigned keep;
    V removed;
  } plans[] = {
      {1,
       {db("20261201_000000", ".tar.gz"), db("20261201_000000", ".tar.gz.sha256"), db("20261201_120000", ".zip"),
        db("20261202_000000", ".tar.gz.age"), db("20261202_000000", ".tar.gz.age.sha256"),
        db("20261202_120000", ".zip.age"), "shop/shop_run_20261201_000000.json", "shop/shop_run_20261202_000000.json"}},
      {2, {db("20261201_000000", ".tar.gz"), db("20261201_000000", ".tar.gz.sha256"), db("20261201_120000", ".zip"),
           "shop/shop_run_20261201_000000.json"}},
      {3, {}},
  };
  for (const auto& plan : plans) {
    V removed;
    for (const auto& file : plan.removed) {
      removed.push_back(f.at(file));
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(archive::prune_plan(f.store, plan.keep), removed) << "keep " << plan.keep;
  }

  // Without runs, a folder's newest times of a kind stay, each with its plain and encrypted archive.
  CatalogFixture bare;
  for (const char* time : {"20261201_000000", "20261202_000000", "20261203_000000"}) {
    bare.add(db(time, ".zip"));
    bare.add(db(time, ".zip.age"));
  }
  EXPECT_EQ(archive::prune_plan(bare.store, 2), (V{bare.at(db("20261201_000000", ".zip")),
                                                  bare.at(db("20261201_000000", ".zip.age"))}));
}

TEST(Catalog, AnEncryptedTwinIsTheSameTimeWhenRunsMix)
{
  const auto archives = [](std::vector<std::string> times) {
    std::vector<archive::StoredArchive> list;
    for (const auto& time : times) {
      list.push_back({"", "", time, false, 0, false});
    }
    return list;
  };
  const struct {
    std::vector<std::string> db;
    std::vector<std::string> media;
    bool mixed;
  } cases[] = {
      // One run a day, db's newest with a plain and an encrypted archive of the same second.
      {{"20261203_001000", "20261203_001000", "20261202_001000"}, {"20261203_001200", "20261202_001200"}, false},
      // The last run was interrupted after db: the twin is not the run before.
      {{"20261203_004600", "20261203_004600", "20261203_004405"}, {"20261203_004420", "20261202_004420"}, true},
      {{"20261203_001000", "20261203_001000"}, {"20261201_001000"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::mixes_runs({{"db", archives(c.db)}, {"media", archives(c.media)}}), c.mixed) << c.db.back();
  }
}

// The paths a backup left out, recorded per volume (a copy takes its engine volume's) and read back for its restore;
// an older manifest leaves none out, and one whose path is not inside its volume is unusable.
TEST(Catalog, AManifestRecordsThePathsEachVolumesBackupLeftOut)
{
  CatalogFixture f;
  const std::string db = "shop/shop_db/shop_db_backup_20261201_000000.tar.gz";
  const std::string copy = "shop/shop_nfs@node2/shop_nfs@node2_backup_20261201_000000.tar.gz";
  for (const auto& item : {db, copy}) {
    f.add(item);
    f.add(item + ".sha256");
  }
  archive::write_manifest(f.store, "shop", "20261201_000000", {{"shop_db", f.at(db)}, {"shop_nfs@node2", f.at(copy)}},
                          {}, {}, {{"shop_nfs", {"cache", "tmp/a b"}}});
  auto runs = archive::backup_runs(f.store, "shop");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].excluded,
            (std::map<std::string, std::vector<std::string>>{{"shop_nfs@node2", {"cache", "tmp/a b"}}}));
  EXPECT_EQ(archive::listed_exclusions(f.store, "shop", f.at(copy)), (std::vector<std::string>{"cache", "tmp/a b"}));
  EXPECT_TRUE(archive::listed_exclusions(f.store, "shop", f.at(db)).empty());
  for (const char* bad : {"/etc", "../other", "a/../../b", "", "a//b"}) {
    testing_support::write_file(f.at("shop/shop_run_20261201_000000.json"),
                                R"({"stack": "shop", "time": "20261201_000000", "volumes": [{"volume": "shop_db",
                                "archive": "shop_db/shop_db_backup_20261201_000000.tar.gz", "exclude": [")" +
                                    std::string(bad) + R"("]}]})");
    runs = archive::backup_runs(f.store, "shop", true);
    ASSERT_EQ(runs.size(), 1u) << bad;
    EXPECT_NE(runs[0].unusable.find("is not inside the volume"), std::string::npos) << bad;
    EXPECT_TRUE(archive::listed_exclusions(f.store, "shop", f.at(db)).empty()) << bad;
  }
}
