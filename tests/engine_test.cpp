// Engine operations on the real swarm.
#include "archive/runner.hpp"
#include "engine/connection.hpp"
#include "engine/services.hpp"
#include "engine/stacks.hpp"
#include "engine/tasks.hpp"
#include "engine/volumes.hpp"
#include "host/calls.hpp"
#include "util/errors.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

using namespace ostrell;
using testing_support::Stack;

namespace {

// One stack gives the tests three kinds of service: web with three replicas and the volume, idle
// with none, and everywhere in global mode, which has no replica count to set. Tests below rely on
// these numbers, so a change here must be followed there.
std::string compose(const std::string& image)
{
  // The raw string is closed and reopened around the image at each service. The leading spaces
  // inside it are YAML structure, so re-indenting these lines would change the document.
  return R"(version: "3.8"
services:
  web:
    image: )" + image + R"(
    command: ["sleep", "100000"]
    init: true
    stop_grace_period: 1s
    deploy:
      replicas: 3
    volumes:
      - data:/data
  idle:
    image: )" + image + R"(
    command: ["sleep", "100000"]
    init: true
    deploy:
      replicas: 0
  everywhere:
    image: )" + image + R"(
    command: ["sleep", "100000"]
    init: true
    stop_grace_period: 1s
    deploy:
      mode: global
volumes:
  data:
)";
}

// The stack is deployed once and shared by the tests of this fixture, so a test that changes a
// service has to put it back. The connection is an ordinary member, and googletest builds a new
// fixture object for each test, so each test gets its own.
class EngineOperations : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    stack_ = new Stack(testing_support::unique_name("ostrelleng"), compose(testing_support::helper_image()));
    // Services start after the deploy has returned, so the first test must not begin before the
    // tasks have settled.
    stack_->wait_converged();
  }
  static void TearDownTestSuite()
  {
    delete stack_;
    stack_ = nullptr;
  }
  // The swarm names a stack's service by the stack, an underscore and the name in the compose
  // file.
  static std::string service(const std::string& name) { return stack_->name() + "_" + name; }
  static Stack* stack_;
  engine::Connection connection = testing_support::connect();
};

Stack* EngineOperations::stack_ = nullptr;

} // namespace

TEST_F(EngineOperations, ServicesOfAStackByLabel)
{
  std::vector<std::string> names;
  for (const auto& s : engine::list_services(connection, stack_->name())) {
    names.push_back(s["Spec"]["Name"]);
  }
  // The engine promises no order for its list, so the names are sorted to match the expected list,
  // which is written in alphabetical order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{service("everywhere"), service("idle"), service("web")}));
  EXPECT_TRUE(engine::list_services(connection, stack_->name() + "-none").empty());
  // Without a stack name the services of the whole swarm are listed. Other stacks may be running
  // there, so three is a lower bound.
  EXPECT_GE(engine::list_services(connection).size(), 3u);
}

TEST_F(EngineOperations, LookupAndNotFound)
{
  const auto web = engine::inspect_service(connection, service("web"));
  // This holds in whatever order the tests run because the scaling test brings web back to three
  // at its end.
  EXPECT_EQ(web["Spec"]["Mode"]["Replicated"]["Replicas"], 3);
  EXPECT_TRUE(engine::is_replicated(web));
  EXPECT_FALSE(engine::is_replicated(engine::inspect_service(connection, service("everywhere"))));
  try {
    engine::inspect_service(connection, service("missing"));
    FAIL() << "no NotFound";
  } catch (const NotFound& e) {
    // The text is compared whole, which is why this case has its own try block while the two calls
    // below check the type of the exception alone.
    EXPECT_EQ(std::string(e.what()), "service " + service("missing") + " not found");
  }
  EXPECT_THROW(engine::list_tasks(connection, service("missing")), NotFound);
  EXPECT_THROW(engine::scale_service(connection, service("missing"), 1), NotFound);
}

TEST_F(EngineOperations, ScaleKeepsTheDefinitionAndSurvivesAStaleVersion)
{
  // This record serves twice: as the definition to compare with at the end, and as the outdated
  // record handed to update_replicas.
  const auto before = engine::inspect_service(connection, service("web"));
  // Each update raises the service's version in the swarm, and the swarm refuses an update that
  // names an older one. This call therefore makes the version held in `before` out of date.
  engine::scale_service(connection, service("web"), 2);
  // The record read before is now stale: the update must re-read and retry.
  engine::update_replicas(connection, before, 1);
  const auto after = engine::inspect_service(connection, service("web"));
  EXPECT_EQ(after["Spec"]["Mode"]["Replicated"]["Replicas"], 1);
  auto definition_before = before["Spec"];
  auto definition_after = after["Spec"];
  // The count went from 3 to 1 on purpose, so it is taken out of both copies. Whatever still
  // differs after that is a part of the definition that scaling lost or altered.
  definition_before["Mode"]["Replicated"].erase("Replicas");
  definition_after["Mode"]["Replicated"].erase("Replicas");
  EXPECT_EQ(definition_before, definition_after) << "only the replica count may change";
  // Back to the three replicas that the lookup and task tests expect of the shared stack.
  engine::scale_service(connection, service("web"), 3);
  EXPECT_EQ(testing_support::service_replicas(service("web")), "3");

  try {
    // Handlers are tried in the order they are written, so NotFound comes before the more general
    // Error. The service exists, and the refusal must be about its mode.
    engine::scale_service(connection, service("everywhere"), 0);
    FAIL() << "a global service cannot be scaled";
  } catch (const NotFound&) {
    FAIL() << "not a not-found condition";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("not in replicated mode"), std::string::npos) << e.what();
  }
}

TEST_F(EngineOperations, TasksAndVolumes)
{
  // The scaling test may have just brought web back to three, and its new tasks need time to reach
  // the running state.
  stack_->wait_converged();
  const auto tasks = engine::list_tasks(connection, service("web"));
  EXPECT_GE(engine::count_tasks(tasks, {"running"}), 3);
  EXPECT_EQ(engine::count_tasks(engine::list_tasks(connection, service("idle")), {"running"}), 0);

  const auto names = engine::list_volume_names(connection);
  EXPECT_NE(std::find(names.begin(), names.end(), stack_->name() + "_data"), names.end());
  // The same volume is looked for through the API and through the docker command line, since the
  // two listings are separate code paths that must agree.
  const auto cli_names = engine::list_volumes_cli(connection);
  EXPECT_NE(std::find(cli_names.begin(), cli_names.end(), stack_->name() + "_data"), cli_names.end());

  bool listed = false;
  for (const auto& record : engine::get_stacks(connection)) {
    // A record without a Name counts as an empty name here instead of throwing, and the search
    // goes on over the other stacks of the swarm.
    listed = listed || record.value("Name", "") == stack_->name();
  }
  EXPECT_TRUE(listed);
}

TEST_F(EngineOperations, VolumeInspectAndCreate)
{
  const std::string volume = testing_support::unique_name("ostrellvol");
  EXPECT_FALSE(engine::volume_exists(connection, volume));
  engine::create_volume(connection, volume);
  EXPECT_TRUE(engine::volume_exists(connection, volume));
  testing_support::must_run({"docker", "volume", "rm", volume});
  // A slash is not allowed in a docker volume name, so the engine refuses the request and no
  // volume is left to clean up.
  EXPECT_THROW(engine::create_volume(connection, "bad/name"), Error);
}

// A stack's volume made as `docker stack deploy` would make it, by this engine's API or by a
// helper through a node's engine (how another node's is made): its name, driver and label;
// never over one that is there; removed (by the helper with the container an ended job left
// holding it), and a removal of one gone is no failure.
TEST_F(EngineOperations, AStacksVolumeIsMadeAndRemovedOnANode)
{
  const std::string stack = testing_support::unique_name("ostrellmade");
  // Turns a helper call into the command line that would run on a node and runs it here. The
  // result comes back with its status, so a caller can tell a refusal from a failure.
  const auto helper = [&](const archive::HelperCall& call) {
    return ostrell::run_process(archive::executed_form(archive::render(call), archive::Execution{}));
  };
  // Both ways keep one contract, which the loop below checks: make says whether it created the
  // volume, and remove leaves none, whether or not there was one.
  const struct {
    const char* way;
    std::function<bool(const std::string&)> make; // false: refused as there already
    std::function<void(const std::string&)> remove;
  } ways[] = {
      {"this engine",
       [&](const std::string& volume) {
         try {
           // An existing volume is reported as Conflict, which becomes false. Other exceptions are
           // not caught, so they fail the test instead of passing for a volume that was already
           // there.
           engine::create_stack_volume(connection, volume, stack, "local");
           return true;
         } catch (const Conflict&) {
           return false;
         }
       },
       [&](const std::string& volume) { engine::remove_volume(connection, volume); }},
      {"a helper through the node's engine",
       [&](const std::string& volume) {
         const auto made = helper(host::volume_make_command(testing_support::helper_image(), "/var/run/docker.sock",
                                                            volume + "@node9", stack, "local"));
         // Status 0 means made and 3 means already there; other statuses are failures. The call is
         // given the name with "@node9" after it, but the printed line must carry the bare volume
         // name.
         EXPECT_TRUE(made.status == 0 || made.status == 3) << made.out << made.err;
         EXPECT_EQ(made.out, (made.status == 0 ? "made " : "exists ") + volume + "\n");
         return made.status == 0;
       },
       [&](const std::string& volume) {
         // What an ended restore job leaves on its node: its container, which holds the volume.
         const std::string job = "ostrell-job-" + stack;
         // The loop calls this twice, the second time with the volume gone. Without the check,
         // `docker run -v` would create the volume again by itself.
         if (engine::volume_exists(connection, volume)) {
           // The container runs without --rm, so it stays after it has ended. Docker refuses to
           // remove a volume that even a stopped container refers to.
           testing_support::must_run({"docker", "run", "--name", job, "-v", volume + ":/data",
                                      testing_support::helper_image(), "true"});
         }
         // The command is given the volume's name and not the job's, so it has to find the
         // container that holds the volume by itself.
         const auto removed = helper(host::volume_remove_command(testing_support::helper_image(), "/var/run/docker.sock",
                                                                 volume));
         EXPECT_NE(ostrell::run_process({"docker", "container", "inspect", job}).status, 0) << "its job's container goes";
         EXPECT_EQ(removed.status, 0) << removed.err;
         EXPECT_EQ(removed.out, "removed " + volume + "\n");
       }},
  };
  for (const auto& w : ways) {
    // Both ways use the same name, so the second starts properly only if the first has left no
    // volume behind.
    const std::string volume = stack + "_data";
    EXPECT_TRUE(w.make(volume)) << w.way;
    EXPECT_EQ(testing_support::must_run({"docker", "volume", "inspect", "--format",
                                         "{{.Driver}} {{index .Labels \"com.docker.stack.namespace\"}}", volume})
                  .out,
              "local " + stack + "\n")
        << w.way;
    // A marker written straight into the volume's folder on this host. Had the second make
    // replaced the volume, it would be gone, even if the call had answered false.
    testing_support::write_file("/var/lib/docker/volumes/" + volume + "/_data/kept", "kept\n");
    EXPECT_FALSE(w.make(volume)) << w.way << ": never over one that is there";
    EXPECT_TRUE(std::filesystem::exists("/var/lib/docker/volumes/" + volume + "/_data/kept")) << w.way;
    w.remove(volume);
    EXPECT_FALSE(engine::volume_exists(connection, volume)) << w.way;
    // The second removal finds nothing to remove and must still pass without an error.
    w.remove(volume);
    EXPECT_FALSE(engine::volume_exists(connection, volume)) << w.way;
  }
}

// Whose a volume is, by its stack label: read by this engine's API and by a helper through a node's engine (how
// another node's is read); none for a volume made without it, nothing for one that is not there.
TEST_F(EngineOperations, AVolumesStackLabelIsReadHereAndOnANode)
{
  const std::string stack = testing_support::unique_name("ostrelllabel");
  const std::string labelled = stack + "_data";
  const std::string bare = stack + "_bare";
  // Removes both volumes when the test ends, also when a call below throws. It stands ahead of
  // their creation, and -f lets docker pass over a volume that was never made.
  struct Removed {
    std::vector<std::string> names;
    ~Removed()
    {
      for (const auto& name : names) {
        ostrell::run_process({"docker", "volume", "rm", "-f", name});
      }
    }
  } removed{{labelled, bare}};
  const auto label = [&](const std::string& volume) {
    return ostrell::run_process(archive::executed_form(
        archive::render(host::volume_label_command(testing_support::helper_image(), "/var/run/docker.sock",
                                                   volume + "@node9")),
        archive::Execution{}));
  };
  engine::create_stack_volume(connection, labelled, stack, "local");
  testing_support::must_run({"docker", "volume", "create", bare});
  EXPECT_EQ(engine::volume_stack(connection, labelled), stack);
  EXPECT_EQ(engine::volume_stack(connection, bare), "");
  // Three answers are kept apart: the stack's name, an empty string for a volume without the
  // label, and no value where there is no volume. A caller that merged the last two would take a
  // missing volume for one that belongs to no stack.
  EXPECT_EQ(engine::volume_stack(connection, stack + "_none"), std::nullopt);
  const auto read = label(labelled);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "labels {\"com.docker.stack.namespace\":\"" + stack + "\"}\n");
  const auto none = label(bare);
  EXPECT_EQ(none.status, 0) << none.err;
  // Engines differ in how they write a volume without labels, as an empty object or as null, and
  // both mean that it has none.
  EXPECT_TRUE(none.out == "labels {}\n" || none.out == "labels null\n") << none.out;
  const auto absent = label(stack + "_none");
  // A missing volume has a status of its own, 3, and is named in the output without the node
  // suffix.
  EXPECT_EQ(absent.status, 3);
  EXPECT_EQ(absent.out, "absent " + stack + "_none\n");
}

TEST_F(EngineOperations, OneConnectionServesManyThreads)
{
  std::vector<std::thread> threads;
  std::atomic<int> answers{0};
  // The threads share the fixture's one connection by reference. An exception that leaves a
  // thread's function ends the whole program, so a failing call here stops the test run and does
  // not show as a single failed check.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        engine::inspect_service(connection, service("web"));
        engine::list_tasks(connection, service("web"));
        answers += 2;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // 8 threads times 10 rounds times 2 calls is 160, so a lower number means that a thread ended
  // early.
  EXPECT_EQ(answers, 160);
}

TEST(EngineConnection, FollowsDockerHost)
{
  {
    // This override has its own block, so it is over before the next one is set. The failure has
    // to name the host that was tried, or a wrong DOCKER_HOST would be hard to recognise.
    testing_support::EnvOverride env(testing_support::EnvOverride::Values{{"DOCKER_HOST", "unix:///nonexistent/docker.sock"}});
    try {
      testing_support::connect();
      FAIL() << "no failure";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("unix:///nonexistent/docker.sock"), std::string::npos) << e.what();
    }
  }
  testing_support::EnvOverride env(
      testing_support::EnvOverride::Values{{"DOCKER_HOST", "unix:///var/run/docker.sock"}, {"DOCKER_API_VERSION", "1.40"}});
  EXPECT_EQ(testing_support::connect().api_version, "1.40");
}

TEST(EngineConnection, CommandLineGoesWhereTheApiGoesWhateverContextIsSelected)
{
  // A `docker context` that points nowhere, selected through the command line's own settings.
  testing_support::TempDir config;
  testing_support::must_run({"docker", "--config", config.path().string(), "context", "create", "nowhere", "--docker",
                             "host=unix:///nonexistent/docker.sock"});
  // DOCKER_HOST is given no value here, so connect() must come to the local socket by itself while
  // the bare command line follows the selected context to nowhere.
  testing_support::EnvOverride env(testing_support::EnvOverride::Values{
      {"DOCKER_CONFIG", config.path().string()}, {"DOCKER_CONTEXT", "nowhere"}, {"DOCKER_HOST", std::nullopt}});
  // Proves the setup first: if the bare command line still reached an engine, the checks below
  // would pass without showing anything.
  ASSERT_NE(ostrell::run_process({"docker", "volume", "ls", "-q"}).status, 0) << "the bare command line follows it";

  const auto connection = testing_support::connect();
  EXPECT_EQ(connection.host, "unix:///var/run/docker.sock");
  EXPECT_NO_THROW(engine::get_stacks(connection));
  EXPECT_NO_THROW(engine::list_volumes_cli(connection));
  testing_support::LogCapture log;
  // The flags taken from the connection lead the command to the API's engine. Starting a container
  // shows that this also holds for the commands that a backup runs, not just for listings.
  EXPECT_TRUE(archive::run_command({"docker", "run", "--rm", testing_support::helper_image(), "true"}, "Volume Backup",
                                   {}, archive::Execution{engine::cli_flags(connection), {}, {}, {}, false, {}}))
      << log.text();
}

#include "host/staging.hpp"

#include <filesystem>
#include <sys/stat.h>

// The staging probe and its clean-up as a node runs them, in the real helper image: the
// folder made root's alone (never over one that exists), the sizes counted as this host
// counts them, the space of the folder's file system; the clean-up takes no other name.
TEST(StagingOnANode, ProbeMeasuresAsThisHostAndTheCleanUpRemovesOnlyItsFolder)
{
  const std::string volume = testing_support::unique_name("ostrellprobe");
  testing_support::must_run({"docker", "volume", "create", volume});
  testing_support::TempDir root;
  const auto run = [&](const archive::CommandLine& command) {
    return ostrell::run_process(archive::executed_form(command, archive::Execution{}));
  };
  // The regular files hold 5000, 123, 0 and 100000001 bytes. The last is one byte written at
  // offset 100000000, so it looks large but takes hardly any room, and the link adds an entry
  // without adding bytes.
  const auto fill = run({"docker", "run", "--rm", "-v", volume + ":/v", testing_support::helper_image(), "sh", "-c",
                         "mkdir -p /v/a/b && head -c 5000 /dev/zero >/v/a/one && head -c 123 /dev/zero >/v/a/b/two "
                         "&& busybox ln -s one /v/a/link && : >/v/empty "
                         "&& dd if=/dev/zero of=/v/sparse bs=1 count=1 seek=100000000 2>/dev/null"});
  ASSERT_EQ(fill.status, 0) << fill.err;
  const std::string name = "ostrell-staging-1-2-abcdef";
  const auto probed = run(archive::render(host::staging_probe_command(testing_support::helper_image(), {volume},
                                                         root.path().string(), name)));
  ASSERT_EQ(probed.status, 0) << probed.err;
  const auto probe = host::parse_staging_probe(probed.out);
  ASSERT_TRUE(probe.space) << probed.out;
  const auto host = host::disk_space(root.path().string());
  // Capacity is compared and free space is not, since free space can change between the two
  // readings.
  EXPECT_EQ(probe.space->capacity, host->capacity);
  ASSERT_EQ(probe.usage.count(volume), 1u) << probed.out;
  EXPECT_EQ(probe.usage.at(volume).bytes, 5123u + 100000001u) << "regular files only, by their apparent sizes";
  EXPECT_EQ(probe.usage.at(volume).entries, 7u) << "a, a/b, a/one, a/b/two, a/link, empty, sparse";
  EXPECT_GE(probe.usage.at(volume).disk, 5123u);
  // The bound is 5123 bytes plus 1 MiB, which leaves room for block rounding and folders but is
  // far below the 100 MB that the sparse file appears to have.
  EXPECT_LT(probe.usage.at(volume).disk, 5123u + (1u << 20)) << "the sparse file's hole takes no room";
  // A line with two numbers has no disk figure, so the byte count, 10 here, stands in for it and 2
  // is the number of entries.
  EXPECT_EQ(host::parse_staging_probe("usage v 10 2\n").usage.at("v").disk, 10u) << "an older probe's: its bytes";
  struct stat info {};
  // lstat does not follow links, so a link at this name would show its own mode. The mask drops
  // the file type and keeps the special bits, so a stray sticky or setgid bit would fail too.
  ASSERT_EQ(::lstat((root.path() / name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NE(run(archive::render(host::staging_probe_command(testing_support::helper_image(), {volume}, root.path().string(), name)))
                .status,
            0)
      << "never over a folder that is there";

  std::filesystem::create_directories(root.path() / "other");
  // The first name is a real folder without the staging prefix. The second has the prefix but
  // climbs out of the root through "..", so checking the prefix alone would let it through. The
  // third is the root's parent.
  for (const std::string bad : {"other", "ostrell-staging-x/../../other", ".."}) {
    EXPECT_NE(run(archive::render(host::unstage_command(testing_support::helper_image(), root.path().string(), bad))).status, 0) << bad;
  }
  EXPECT_TRUE(std::filesystem::exists(root.path() / "other"));
  EXPECT_EQ(run(archive::render(host::unstage_command(testing_support::helper_image(), root.path().string(), name))).status, 0);
  EXPECT_FALSE(std::filesystem::exists(root.path() / name));
  testing_support::must_run({"docker", "volume", "rm", volume});

  // The line without the prefix and the one with an empty name are dropped, while a node suffix
  // stays part of the name.
  EXPECT_EQ(host::staged_names("staged a\nnoise\nstaged b@node2\nstaged \n"),
            (std::vector<std::string>{"a", "b@node2"}));
}

#include "host/scripts.hpp"

// The run's staging folder on this node, made by a helper: root's alone, one staged file
// removed at once, and everything in it removed by a helper when the object goes.
TEST(Staging, FoldersAreRootsAloneAndGoWithTheirRun)
{
  testing_support::TempDir root;
  testing_support::TempDir backups;
  const host::Helper helper(testing_support::helper_image(), archive::Store(backups.path().string() + "/"),
                               engine::cli_flags(testing_support::connect()));
  const host::LocalHost here(helper);
  // Declared outside the block, because the path is needed after the folder object has gone.
  std::string path;
  {
    const auto folder = host::StagingFolder::open(here, helper, current_run(""), root.path().string(), {});
    path = folder.path();
    // The process id is part of the name. What follows it is left unchecked, as the test cannot
    // know it beforehand.
    EXPECT_EQ(path.rfind(root.path().string() + "/ostrell-staging-" + std::to_string(::getpid()) + "-", 0), 0u) << path;
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_all);
    testing_support::write_file(std::filesystem::path(path) / "v.tar", "data");
    folder.remove("v.tar");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path) / "v.tar"));
    // Left in place on purpose, so that the object's end has to remove a folder that still holds
    // something.
    testing_support::write_file(std::filesystem::path(path) / "w.tar", "data");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed with what it holds";
  // The parent folder must exist beforehand; open() reports a missing one as an error.
  EXPECT_THROW(host::StagingFolder::open(here, helper, current_run(""), (root.path() / "missing").string(), {}), Error);
}

#include "host/scripts.hpp"

#include <fmt/format.h>

// The copy made while the services run, then only its change while they are stopped, joined
// by the compression: the archive holds exactly what a copy taken at the stop would (entries,
// content, modes, owners, times, xattrs and ACLs, hard links, holes), whatever changed in
// between: content of the same size in the same second, a file deleted, a folder renamed and
// another put at its name, a file that became a folder and a folder that became a file, a new
// hard link, a new file deep down.
TEST(StagingAhead, TheChangeCopiedWhileStoppedGivesTheArchiveOfTheStop)
{
  const std::string volume = testing_support::unique_name("ostrellahead");
  testing_support::must_run({"docker", "volume", "create", volume});
  struct Removed {
    std::string volume;
    ~Removed() { ostrell::run_process({"docker", "volume", "rm", volume}); }
  } removed{volume};
  const std::filesystem::path data = "/var/lib/docker/volumes/" + volume + "/_data";
  testing_support::TempDir dir;
  const std::filesystem::path staging = dir.path() / "staging";
  const std::filesystem::path backups = dir.path() / "backups";
  std::filesystem::create_directories(staging);
  std::filesystem::create_directories(backups);
  const auto sh = [](const std::string& script) { testing_support::must_run({"sh", "-c", script}); };
  // Each entry carries something a plain copy could lose: an ACL, extended attributes, a foreign
  // owner, a hard link, a symbolic link and an 8 MiB hole. The touch comes last because creating
  // entries in a folder sets its time anew.
  sh(fmt::format("cd {} && mkdir -p keep/sub moved other kind-dir && echo same >keep/sub/g && echo aaaa >same-size "
                 "&& echo gone >gone && echo m >moved/m && echo o >other/o && echo k >kind-file && echo d >kind-dir/d "
                 "&& ln same-size hard && ln -s keep/sub/g link && setfacl -m u:4321:r keep/sub/g && "
                 "python3 -c \"import os; os.setxattr('same-size', 'user.note', b'before')\" && chown 1234:2345 moved/m && "
                 "dd if=/dev/urandom of=sparse bs=1M count=1 seek=8 status=none && "
                 "python3 -c \"import os; os.setxattr('keep', 'user.dir', b'x')\" && "
                 "touch -d 2020-01-02 keep/sub/g keep/sub keep",
                 data.string()));
  // What the copy ahead finds unchanged since before it began is not copied again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto run = [&](const archive::CommandLine& command) {
    return ostrell::run_process(archive::executed_form(command, archive::Execution{}));
  };
  const auto ahead = run(archive::render(host::precopy_command(testing_support::helper_image(), {volume}, staging.string())));
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  ASSERT_NE(ahead.out.find("copied ahead " + volume), std::string::npos) << ahead.out << ahead.err;
  const std::filesystem::path tree = staging / (volume + ".tar.tree");
  // This file is not changed below, so its inode number, noted now, can later show whether it was
  // copied a second time.
  struct stat kept {};
  ASSERT_EQ(::lstat((tree / "keep/sub/g").c_str(), &kept), 0);
  // What the services do meanwhile.
  sh(fmt::format("cd {} && python3 -c \"import os; os.removexattr('keep', 'user.dir')\" && echo bbbb >same-size && python3 -c \"import os; os.setxattr('same-size', 'user.note', b'after')\" && rm gone && "
                 "mv moved renamed && mv other moved && rm kind-file && mkdir kind-file && echo n >kind-file/n && "
                 "rm -r kind-dir && echo now-a-file >kind-dir && ln renamed/m renamed/m2 && mkdir -p new/deep && "
                 "echo deep >new/deep/file",
                 data.string()));
  const auto staged = run(archive::render(host::stage_command(testing_support::helper_image(), {volume}, staging.string())));
  ASSERT_EQ(staged.status, 0) << staged.err;
  ASSERT_NE(staged.out.find("staged " + volume), std::string::npos) << staged.out;
  struct stat still {};
  ASSERT_EQ(::lstat((tree / "keep/sub/g").c_str(), &still), 0) << "the copy ahead was kept";
  // Copying the file again would put a new file in its place, normally with another inode number.
  // Comparing content could not tell the two apart.
  EXPECT_EQ(still.st_ino, kept.st_ino) << "only the change was copied";
  const auto compressed = run(archive::render(host::compress_command(backups.string() + "/", testing_support::helper_image(), volume,
                                                        staging.string(), volume + ".tar", "/backup/a.tar.gz.partial",
                                                        "a.tar.gz", "gzip")));
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  // The archive of the stop, as a direct backup's tar would read the volume now.
  const std::filesystem::path joined = dir.path() / "joined";
  const std::filesystem::path direct = dir.path() / "direct";
  std::filesystem::create_directories(joined);
  std::filesystem::create_directories(direct);
  std::vector<std::string> options = host::BACKUP_TAR_OPTIONS;
  std::vector<std::string> create{"tar", "-cf", (dir.path() / "direct.tar").string()};
  // The comparison archive is made with the backup's own tar options, so a difference found below
  // comes from the staging in two steps and not from how tar was called.
  create.insert(create.end(), options.begin(), options.end());
  create.insert(create.end(), {"-C", data.string(), "."});
  testing_support::must_run(create);
  const std::vector<std::string>& extract = host::TAR_METADATA_OPTIONS;
  std::vector<std::string> x1{"tar", "-xzf", (backups / "a.tar.gz.partial").string(), "-C", joined.string()};
  // Both archives are unpacked with the same metadata options. Without them, owners, attributes or
  // ACLs might be dropped on both sides, and the comparison would miss their loss.
  x1.insert(x1.end(), extract.begin(), extract.end());
  testing_support::must_run(x1);
  std::vector<std::string> x2{"tar", "-xf", (dir.path() / "direct.tar").string(), "-C", direct.string()};
  x2.insert(x2.end(), extract.begin(), extract.end());
  testing_support::must_run(x2);
  // Describes a tree so that two copies of it can be compared: the snapshot's text for each path,
  // with the time in whole seconds and the hard links added.
  const auto signature = [](const std::filesystem::path& root) {
    auto entries = testing_support::snapshot(root);
    std::map<ino_t, std::string> first;
    for (auto& [path, value] : entries) {
      struct stat st {};
      ::lstat((root / path).c_str(), &st);
      value += fmt::format(" mtime={}", st.st_mtim.tv_sec);
      if (!S_ISDIR(st.st_mode)) {
        // Inode numbers differ between the two trees, so each file names the first path seen with
        // its inode instead. `hard` and `same-size` thus get the same name in both trees, and a
        // link that became a separate copy would show. Folders cannot be hard-linked and are left
        // out.
        value += " inode-of=" + first.emplace(st.st_ino, path).first->second;
      }
    }
    return entries;
  };
  const auto got = signature(joined);
  const auto want = signature(direct);
  for (const auto& [path, value] : want) {
    const auto found = got.find(path);
    EXPECT_TRUE(found != got.end() && found->second == value)
        << path << ": archive " << (found == got.end() ? "(none)" : found->second.substr(0, 300)) << "\nat the stop "
        << value.substr(0, 300);
  }
  // The loop above cannot see extra entries. This one finds what should have gone, such as `gone`
  // or `kind-dir/d` carried over from the copy ahead.
  for (const auto& [path, value] : got) {
    EXPECT_EQ(want.count(path), 1u) << path << " is in the archive only";
  }
  // Unpacking would hide a repeated member, because the later one overwrites the earlier. The list
  // is therefore checked itself: uniq -d prints just the names that occur more than once. The
  // archive's path arrives as $0, the first argument after the script.
  const auto members = testing_support::must_run({"sh", "-c", "tar -tzf \"$0\" | sort | uniq -d",
                                                  (backups / "a.tar.gz.partial").string()});
  EXPECT_EQ(members.out, "") << "no member twice";
}
