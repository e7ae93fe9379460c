// Helper command lines as they run and as they are shown: masks, the engine's options, zip passwords.
#include "archive/runner.hpp"
#include "host/calls.hpp"
#include "host/scripts.hpp"
#include "util/errors.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

using namespace ostrell;

// Compares whole argument vectors, so an option that moves, appears or goes missing fails the
// test. archive::render turns a host builder's call into a docker command line; executed_form adds
// the engine's options and the run label to such a line, while mask_command, joined_form and
// list_form prepare it for show. Passwords and identities travel beside it on standard input,
// built by zip_password_option and call_input. The script tests tie the embedded scripts to their
// files and to the constants put before them.
TEST(Runner, CommandLines)
{
  using V = std::vector<std::string>;
  // `sh -c` takes the word after the script as $0, so this first `zip` is only a name and "$@"
  // begins at -r. Without that word, -r would become the name and never reach zip.
  const auto zip = archive::render(host::zip_backup_command("/srv/b/", "img:latest", "app_db",
                                               "/backup/app/app_db/app_db_backup_20261215_000000.zip.partial"));
  EXPECT_EQ(zip, (V{"docker", "run", "--rm", "--init", "-i", "-v", "app_db:/data:ro", "-v", "/srv/b/:/backup",
                    "img:latest", "sh", "-c", host::ZIP_SH, "zip", "-r", "-y", "-b", "/tmp",
                    "/backup/app/app_db/app_db_backup_20261215_000000.zip.partial", "/data"}))
      << "no password in the argument list: it comes on standard input; zip's temporary file in the container";
  // A staging folder as the last argument adds one more mount, after the store's, and moves -b
  // from /tmp to /staging; the rest of the line stays the same.
  EXPECT_EQ(archive::render(host::zip_backup_command("/srv/b/", "img:latest", "app_db", "/backup/a.zip.partial",
                                                     "/var/tmp/ostrell-staging-1-2-x")),
            (V{"docker", "run", "--rm", "--init", "-i", "-v", "app_db:/data:ro", "-v", "/srv/b/:/backup", "-v",
               "/var/tmp/ostrell-staging-1-2-x:/staging", "img:latest", "sh", "-c", host::ZIP_SH, "zip", "-r", "-y",
               "-b", "/staging", "/backup/a.zip.partial", "/data"}))
      << "zip's temporary file in the run's staging folder, never beside the archive on the share";
  // The script gets the partial path it writes and, apart from it, the final name a.zip.age. The
  // recipients come from a list and stand last, behind the fixed arguments.
  EXPECT_EQ(archive::render(host::zip_age_backup_command("/srv/b/", "img:latest", "app_db", "/backup/a.zip.age.partial",
                                                         "a.zip.age", {"age1x"}, "/var/tmp/ostrell-staging-1-2-x")),
            (V{"docker", "run", "--rm", "--init", "-i", "-v", "app_db:/data:ro", "-v", "/srv/b/:/backup", "-v",
               "/var/tmp/ostrell-staging-1-2-x:/staging", "img:latest", "sh", "-c", host::ZIP_AGE_SCRIPT, "zip-age",
               "/backup/a.zip.age.partial", "a.zip.age", "/staging", "age1x"}))
      << "the password zip of an encrypted backup in the staging folder too";
  // There is no -i here, as a tar backup reads no password. The order matters to tar: --exclude
  // and -C act on the names that follow them, so both must stand before the final dot.
  const auto tar = archive::render(host::tar_backup_command("/srv/b/", "img:latest", "app_db", "/backup/app/app_db/x.tar.gz"));
  EXPECT_EQ(tar, (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data:ro", "-v",
                    "/srv/b/:/backup", "img:latest", "sh", "-c", host::TAR_SH, "tar", "czf",
                    "/backup/app/app_db/x.tar.gz", "--exclude=backups/", "--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner", "--sparse", "-C", "/data", "."}));
  // With the last argument true, `czf` gives way to `-cf` and `-I pigz`: the z would make gzip the
  // compressor, and tar takes only one.
  EXPECT_EQ(archive::render(host::tar_backup_command("/srv/b/", "img:latest", "app_db", "/backup/x.tar.gz", true)),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data:ro", "-v", "/srv/b/:/backup", "img:latest", "sh",
               "-c", host::TAR_SH, "tar", "-cf", "/backup/x.tar.gz", "-I", "pigz", "--exclude=backups/", "--xattrs", "--xattrs-include=*", "--acls",
               "--numeric-owner", "--sparse", "-C", "/data", "."}))
      << "pigz writes the same gzip stream, on every core";
  // Each volume is mounted in a folder of its own name under /data, and the same names follow as
  // the script's arguments, so mounts and arguments must agree.
  EXPECT_EQ(archive::render(host::stage_command("img:latest", {"app_db", "app_files"}, "/var/tmp/ostrell-staging-1-2-x")),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data/app_db:ro", "-v", "app_files:/data/app_files:ro",
               "-v", "/var/tmp/ostrell-staging-1-2-x:/staging", "img:latest", "sh", "-c", host::STAGE_SCRIPT, "stage",
               "app_db", "app_files"}))
      << "one helper copies every volume of the stack";
  // The mark is a suffix on the argument alone. Docker allows no colon in a volume's name, so
  // `app_files:running` cannot be mistaken for another volume.
  EXPECT_EQ(archive::render(host::stage_command("img:latest", {"app_db", "app_files"}, "/var/tmp/ostrell-staging-1-2-x",
                                                {"app_files"})),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data/app_db:ro", "-v", "app_files:/data/app_files:ro",
               "-v", "/var/tmp/ostrell-staging-1-2-x:/staging", "img:latest", "sh", "-c", host::STAGE_SCRIPT, "stage",
               "app_db", "app_files:running"}))
      << "a volume that a running service mounts is named so; its mount is the volume's own";
  // compress_command works on the finished tar, so owners, ACLs, attributes or holes that the
  // staging copy did not record could not be added to the archive afterwards.
  for (const char* option : {"--exclude=backups/", "--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner",
                             "--sparse"}) {
    EXPECT_NE(std::string(host::STAGE_SCRIPT).find(option), std::string::npos)
        << option << ": the copy is the archive's own tar stream";
  }
  // The staged copy is mounted read-only. After the compressor and the staged file come the
  // partial path, the final name and `tar`, the same three arguments in the same order that
  // seal_command hands to SEAL_SH, with which this script ends.
  EXPECT_EQ(archive::render(host::compress_command("/srv/b/", "img:latest", "app_db", "/var/tmp/s", "app_db.tar",
                                      "/backup/x.tar.gz.partial", "x.tar.gz", "pigz")),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data:ro", "-v", "/var/tmp/s:/staging:ro", "-v",
               "/srv/b/:/backup", "img:latest", "sh", "-c", host::COMPRESS_SCRIPT, "compress", "pigz",
               "/staging/app_db.tar", "/backup/x.tar.gz.partial", "x.tar.gz", "tar"}))
      << "paths are arguments of the script, never part of it";
  EXPECT_TRUE(host::COMPRESS_SCRIPT.ends_with(host::SEAL_SH)) << "the copy's archive is sealed as any other";
  // A missing tool is an answer here, not a failure: the script prints no and still ends with
  // zero, which leaves a nonzero exit to mean that the helper itself could not run.
  EXPECT_EQ(archive::render(host::probe_command("img:latest", "pigz")),
            (V{"docker", "run", "--rm", "img:latest", "sh", "-c",
               "if command -v \"$1\" >/dev/null; then echo yes; else echo no; fi", "probe", "pigz"}));
  // The first `restore` is the script's $0, the second its action, where other calls pass undo or
  // swap. The flag false becomes `replace`, true becomes `merge`. The volume is mounted without
  // :ro, since a restore writes to it.
  const auto restore = archive::render(host::tar_restore_command("/srv/b/", "img:latest", "app_db", "/backup/app/app_db/x.tar.gz",
                                                    ".ostrell-restore-1f", false));
  EXPECT_EQ(restore, (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data", "-v", "/srv/b/:/backup:ro",
                        "img:latest", "sh", "-c", host::RESTORE_SCRIPT, "restore", "restore",
                        "/backup/app/app_db/x.tar.gz", ".ostrell-restore-1f", "replace"}))
      << "the store is read-only to a restore";
  EXPECT_EQ(archive::render(host::restore_undo_command("img:latest", "app_db")),
            (V{"docker", "run", "--rm", "--init", "-v", "app_db:/data", "img:latest", "sh", "-c", host::RESTORE_SCRIPT,
               "restore", "undo"}))
      << "undoing needs the volume alone";
  // The state folders recorded outside the volume follow: only those are ever undone.
  const V recorded{".ostrell-restore-2a", ".ostrell-restore-3b"};
  // Takes the last n words, so that the checks below need not repeat the docker part. n must not
  // exceed the command's length, or the iterator would start before its beginning.
  const auto tail = [](const V& command, size_t n) { return V(command.end() - static_cast<std::ptrdiff_t>(n), command.end()); };
  EXPECT_EQ(tail(archive::render(host::restore_undo_command("img", "v", recorded)), 3), (V{"undo", recorded[0], recorded[1]}));
  // A step after the unpacking names no archive: the action is followed at once by the state
  // folder and the mode. The recorded folders stand last in each of these calls, as their number
  // varies.
  EXPECT_EQ(tail(archive::render(host::restore_step_command("img", "v", "swap", ".ostrell-restore-1f", false, recorded)), 5),
            (V{"swap", ".ostrell-restore-1f", "replace", recorded[0], recorded[1]}));
  EXPECT_EQ(tail(archive::render(host::tar_restore_command("/b/", "img", "v", "/backup/a.tar.gz", ".ostrell-restore-1f", true, recorded)), 5),
            (V{"/backup/a.tar.gz", ".ostrell-restore-1f", "merge", recorded[0], recorded[1]}));
  // Index 4 is the place right after docker, run, --rm and --init. It holds -i when the call reads
  // standard input and the first -v otherwise, as in the tar restore above. The archive's .zip
  // ending is what makes the difference here.
  EXPECT_EQ(archive::render(host::tar_restore_command("/srv/b/", "img", "v", "/backup/a/v/v_backup_20261215_000000.zip",
                                         ".ostrell-restore-1f", true))[4],
            "-i")
      << "a zip's restore reads the password option";
  EXPECT_EQ(archive::render(host::archive_check_command("/srv/b/", "img", "/backup/a/v/v_backup_20261215_000000.zip"))[4], "-i");
  auto check = archive::render(host::archive_check_command("/srv/b/", "img:latest", "/backup/app/app_db/x.tar.gz"));
  // An ASSERT, because the subscripts below reach up to 11 and would read past the end of a
  // shorter vector. Index 9, the script's text, is left out of the comparison.
  ASSERT_EQ(check.size(), 12u);
  EXPECT_EQ(check[5], "/srv/b/:/backup:ro") << "a check never writes into the store";
  EXPECT_EQ((V{check[7], check[8], check[10], check[11]}), (V{"sh", "-c", "check", "/backup/app/app_db/x.tar.gz"}))
      << "the path is an argument of the script, never part of it";
  // Naming a volume adds its mount and the trailing word `volume`, which tells the script that
  // there is something at /data to compare with.
  EXPECT_EQ(archive::render(host::archive_check_command("/srv/b/", "img", "/backup/x.tar.gz", "app_db")),
            (V{"docker", "run", "--rm", "--init", "-v", "/srv/b/:/backup:ro", "-v", "app_db:/data:ro", "img", "sh", "-c",
               host::CHECK_SH, "check", "/backup/x.tar.gz", "volume"}))
      << "the volume is read, never written, to count what the archive does not hold";
  // The last argument says whether the archive is a tar: true gives the closing word `tar` and no
  // -i, while false, further down, gives a call that reads the password.
  auto seal = archive::render(host::seal_command("/srv/b/", "img:latest", "a_v", "/backup/a/v/v.tar.gz.partial", "v.tar.gz", true));
  EXPECT_EQ(seal, (V{"docker", "run", "--rm", "--init", "-v", "a_v:/data:ro", "-v", "/srv/b/:/backup", "img:latest",
                     "sh", "-c", host::SEAL_SH, "seal", "/backup/a/v/v.tar.gz.partial", "v.tar.gz", "tar"}));
  EXPECT_EQ(archive::render(host::seal_command("/srv/b/", "img", "a_v", "/backup/a/v/v.zip.partial", "v.zip", false))[4], "-i")
      << "a zip's seal reads the password option";
}

TEST(Runner, ExecutedFormAddsTheEngineAndTheRunLabel)
{
  using V = std::vector<std::string>;
  const archive::Execution execution{{"--host", "unix:///x.sock"}, {"--label", "ostrell.run=host=h pid=1 start=2"}, {}, {}, false, {}};
  // Both places are fixed by docker's own syntax. Engine options such as --host belong before the
  // subcommand, and --label must come before the image, since words after the image are passed to
  // the container's command.
  EXPECT_EQ(archive::executed_form({"docker", "run", "--rm", "img", "tar"}, execution),
            (V{"docker", "--host", "unix:///x.sock", "run", "--label", "ostrell.run=host=h pid=1 start=2", "--rm",
               "img", "tar"}));
  // The label is an option of run, so another subcommand gets the engine's options alone.
  EXPECT_EQ(archive::executed_form({"docker", "volume", "ls"}, execution),
            (V{"docker", "--host", "unix:///x.sock", "volume", "ls"}));
  // An empty Execution leaves the command as it was.
  EXPECT_EQ(archive::executed_form({"docker", "run"}, {}), (V{"docker", "run"}));
}

TEST(Runner, MaskedForms)
{
  // The password is found by its place after -P, not by its content. It is one element in spite of
  // its space, so index 4 is replaced as a whole.
  const archive::CommandLine command{"docker", "run", "zip", "-P", "s3cret pw", "-r", "/a.zip", "/data"};
  const auto masked = archive::mask_command(command);
  EXPECT_EQ(masked[4], archive::MASK);
  EXPECT_EQ(command[4], "s3cret pw") << "the original is unchanged";
  EXPECT_EQ(archive::joined_form(masked), "docker run zip -P ******** -r /a.zip /data");
  EXPECT_EQ(archive::list_form(masked), "['docker', 'run', 'zip', '-P', '********', '-r', '/a.zip', '/data']");
  const archive::CommandLine plain{"docker", "run", "tar", "czf", "x"};
  EXPECT_EQ(archive::mask_command(plain), plain);
  // With -P as the last word there is nothing to mask, and the search must not reach past the end.
  EXPECT_EQ(archive::mask_command({"-P"}), archive::CommandLine{"-P"});

  // Scripts: one line is shown as it is, quoted; a longer one by its name.
  const auto restore = archive::mask_command(
      archive::render(host::tar_restore_command("/b/", "img", "v", "/backup/s/v/a.tar.gz", ".ostrell-restore-1f", false)));
  EXPECT_EQ(archive::joined_form(restore),
            "docker run --rm --init -v v:/data -v /b/:/backup:ro img sh -c '<restore script>' restore restore "
            "/backup/s/v/a.tar.gz .ostrell-restore-1f replace");
  EXPECT_EQ(archive::joined_form(archive::mask_command(archive::render(host::zip_backup_command("/b/", "img", "v", "/backup/a.zip")))),
            "docker run --rm --init -i -v v:/data:ro -v /b/:/backup img sh -c "
            "'umask 077; ZIPOPT=$(cat); export ZIPOPT; exec zip \"$@\"' zip -r -y -b /tmp /backup/a.zip /data");
  // A quote inside a word closes the quoted part, adds an escaped quote and opens a new part. The
  // empty word is shown as '' so that it does not vanish from the line.
  EXPECT_EQ(archive::joined_form({"echo", "it's", ""}), "echo 'it'\\''s' ''");
}

// Each script is its file in src/host/scripts/ below the header; what it shares with the
// program comes first, from the program's own definitions.
TEST(Runner, ScriptsAreTheirFilesWithWhatTheProgramHandsThem)
{
  // The check relies on helper_script throwing when a script does not match its file. A script
  // missing from this list is not compared here.
  for (const char* name : {"check", "seal", "precopy", "stage", "staging-probe", "unstage", "compress", "zip", "tar",
                           "restore"}) {
    EXPECT_NO_THROW(testing_support::helper_script(name)) << name;
  }
  const std::string restore = host::RESTORE_SCRIPT;
  // The assignments must stand before `set -eu` and the script's body: under -u, reading a
  // variable that was not set ends the script.
  EXPECT_TRUE(restore.starts_with("P=" + std::string(host::RESTORE_STATE) +
                                  "\nM='--xattrs --xattrs-include=* --acls --numeric-owner'\nset -eu\n"))
      << restore;
  // The inner find meets the prefix right behind `P=`, at index 2, so the outer one starts at 3
  // and must find nothing more.
  EXPECT_EQ(restore.find(host::RESTORE_STATE, restore.find(host::RESTORE_STATE) + 1), std::string::npos)
      << "the state folders' prefix is handed to the script, never spelt in it";
  const std::string copy_files = "C='.tree .l0 .l1 .l2 .s0 .s1 .s2 .force .force0 .moved .holed .holed0 .holed.all "
                                 ".holed.u .holed.names .whole .check0 .whole.u .proof'\n";
  // The precopy and the stage script are handed the same list of file names, so a name changed for
  // one of them alone fails here.
  EXPECT_TRUE(host::PRECOPY_SCRIPT.starts_with(copy_files + "set -u\n")) << host::PRECOPY_SCRIPT;
  EXPECT_TRUE(host::STAGE_SCRIPT.starts_with(
      "M='--exclude=backups/ --xattrs --xattrs-include=* --acls --numeric-owner --sparse'\n" + copy_files))
      << host::STAGE_SCRIPT;
  // A line break would make mask_command show the script by its name instead of its text, and the
  // shown command would no longer say what runs.
  for (const char* line : {host::ZIP_SH, host::TAR_SH}) {
    EXPECT_EQ(std::string(line).find_first_of("#\n"), std::string::npos) << "one line, shown whole: " << line;
  }
}

TEST(Runner, ZipPasswordOption)
{
  // What zip and unzip read back from their environment is exactly the password (checked
  // against Info-ZIP's own parser by the volume backup tests); the rest cannot be passed.
  const struct {
    std::string password;
    // Without white space the option is -P and the password, quotes and backslashes untouched. A
    // space, tab or line break puts the whole option in double quotes, opened before the -P. A
    // quote or backslash inside those has no form that reads back the same, so `sp ace"` gives
    // nothing while `q"uote\back` passes.
    std::optional<std::string> option;
  } cases[] = {
      {"plain", "-Pplain"},
      {"-starts-with-dash", "-P-starts-with-dash"},
      {"q\"uote\\back", "-Pq\"uote\\back"},
      {"\"leading-quote", "-P\"leading-quote"},
      {"-zip pass 42", "\"-P-zip pass 42\""},
      {"tab\tand\nnewline", "\"-Ptab\tand\nnewline\""},
      {"sp ace\"", std::nullopt},
      {"sp ace\\", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::zip_password_option(c.password), c.option) << c.password;
  }
}

TEST(Runner, CallInputCarriesThePasswordOptionAndTheIdentity)
{
  const Secret password("p w");
  const Secret identity("AGE-SECRET-KEY-1XYZ\n");
  const struct {
    bool input, identity;
    // Null stands for a run that was given no identity. The password is the same in each case, so
    // the two flags and this pointer alone decide the outcome.
    const Secret* given;
    std::optional<std::string> fed; // nothing with `thrown`
    bool thrown = false;
  } cases[] = {
      {false, false, &identity, std::nullopt},
      {true, false, &identity, "\"-Pp w\""},
      {false, true, &identity, "AGE-SECRET-KEY-1XYZ\n"},
      // The option's length first: the scripts read exactly that many bytes, then the identity to its end.
      {true, true, &identity, "7\n\"-Pp w\"AGE-SECRET-KEY-1XYZ\n"},
      {false, true, nullptr, std::nullopt, true},
  };
  // An identity at hand is not fed to a call that does not ask for it, as in the first case. The
  // length goes in front only when both parts are sent: the option "-Pp w" is 7 bytes with its two
  // quotes.
  for (const auto& c : cases) {
    archive::HelperCall call;
    call.input = c.input;
    call.identity = c.identity;
    if (c.thrown) {
      // A call that needs an identity and has none must fail before the helper starts, not feed it
      // empty input.
      EXPECT_THROW(archive::call_input(call, &password, c.given), Error);
      continue;
    }
    EXPECT_EQ(archive::call_input(call, &password, c.given), c.fed) << c.input << c.identity;
    const auto rendered = archive::render(call);
    // Checked both ways: without -i docker run does not connect standard input, and the script
    // would read an empty password; without input to read, -i must be absent.
    EXPECT_EQ(std::find(rendered.begin(), rendered.end(), "-i") != rendered.end(), c.input || c.identity)
        << "-i whenever it reads its input";
  }
}
