// Remotes of a setting and of the command line, object paths on them, and rclone's messages as one masked line.
#include "remote/remote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrell;
using remote::Remote;

TEST(Remotes, ASettingIsReadEntryByEntry)
{
  using V = std::vector<Remote>;
  const struct {
    std::string text;
    V remotes;
  } cases[] = {
      {"s3:backups/ostrell", {{"s3", "backups/ostrell"}}},
      {" s3:backups/ , box:/srv/copies,", {{"s3", "backups/"}, {"box", "/srv/copies"}}},
      {"offsite:", {{"offsite", ""}}},
      {"my_remote.2-b:a b/c..d/.x", {{"my_remote.2-b", "a b/c..d/.x"}}},
      {"dav:x:y", {{"dav", "x:y"}}},
      {"", {}},
      {" , ,", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote::parse_remotes(c.text), c.remotes) << c.text;
  }
  EXPECT_EQ(Remote({"s3", "b/x"}).text(), "s3:b/x");
}

TEST(Remotes, AMalformedEntryIsAUsageErrorNamingIt)
{
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"s3:ok,backups", "remote 'backups': not a remote path NAME:path (no ':')"},
      {":s3:bucket", "remote ':s3:bucket': no remote's name before the ':'"},
      {":sftp,host=h:x", "remote ':sftp': no remote's name before the ':'"},
      {"-v:x", "remote '-v:x': a remote's name is letters, digits, '_', '.' and '-', not starting with '-'"},
      {"my remote:x",
       "remote 'my remote:x': a remote's name is letters, digits, '_', '.' and '-', not starting with '-'"},
      {"s3,opt=1:bucket", "remote 's3': not a remote path NAME:path (no ':')"},
      {"s3:a/../b", "remote 's3:a/../b': a '..' in the path"},
      {"s3:..", "remote 's3:..': a '..' in the path"},
      {"sftp:/srv/..", "remote 'sftp:/srv/..': a '..' in the path"},
      {"s3:a\x1b[31m", "remote 's3:a\\x1b[31m': a control character in a remote"},
  };
  for (const auto& c : cases) {
    try {
      remote::parse_remotes(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(Remotes, AnOperatorNamesARemoteByItsPathOrItsNameAlone)
{
  const std::vector<Remote> configured{{"s3", "backups/ostrell"}, {"box", "/srv/copies/"}, {"dav", "a"}, {"dav", "b"}};
  const struct {
    std::string argument;
    Remote remote;
  } cases[] = {
      {"s3:backups/ostrell", {"s3", "backups/ostrell"}},
      {"s3:backups/ostrell/", {"s3", "backups/ostrell"}},
      {"s3", {"s3", "backups/ostrell"}},
      {" box ", {"box", "/srv/copies/"}},
      {"box:/srv/copies", {"box", "/srv/copies/"}},
      {"dav:b", {"dav", "b"}},
      {"s3:elsewhere", {"s3", "elsewhere"}},
      {"new:copies/ostrell", {"new", "copies/ostrell"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote::resolve_remote(c.argument, configured, {}), c.remote) << c.argument;
  }
  // rclone's variables of the settings go with a remote of the operator's own; a configured one has its own already.
  std::vector<Remote> with_environment = configured;
  with_environment[0].environment = {"RCLONE_CONFIG=/etc/ostrell/rclone.conf"};
  const std::vector<std::string> environment{"RCLONE_CONFIG=/etc/ostrell/rclone.conf"};
  EXPECT_EQ(remote::resolve_remote("new:x", with_environment, environment).environment, environment);
  EXPECT_EQ(remote::resolve_remote("s3", with_environment, {}).environment, environment);
  const struct {
    std::string argument;
    std::vector<Remote> configured;
    std::string message;
  } refused[] = {
      {"dav", configured, "remote 'dav' names several of the remotes set (dav:a, dav:b); give the one's path"},
      {"gcs", configured,
       "remote 'gcs' is none of the remotes set (s3:backups/ostrell, box:/srv/copies/, dav:a, dav:b); give a remote "
       "path NAME:path"},
      {"s3", {}, "remote 's3' is none of the remotes set (none is set); give a remote path NAME:path"},
      {"s3:../x", configured, "remote 's3:../x': a '..' in the path"},
      // A connection string is refused, never shown with its values.
      {":sftp,host=h.example,user=ops,pass=Xs3cr3t:backups", configured,
       "remote ':sftp,host=***,user=***,pass=***:backups': an rclone connection string is not taken here: configure "
       "the remote in rclone's configuration (rclone config, or RCLONE_CONFIG_NAME_* variables) and give NAME:path"},
      {"nas,pass='Xs3cr3t:x,y':backups", configured,
       "remote 'nas,pass=***:backups': an rclone connection string is not taken here: configure the remote in "
       "rclone's configuration (rclone config, or RCLONE_CONFIG_NAME_* variables) and give NAME:path"},
  };
  for (const auto& c : refused) {
    try {
      remote::resolve_remote(c.argument, c.configured, {});
      ADD_FAILURE() << "no error for " << c.argument;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.message) << c.argument;
      EXPECT_EQ(std::string(e.what()).find("Xs3cr3t"), std::string::npos) << e.what();
    }
  }
}

TEST(Remotes, AnObjectIsBelowTheRemotesPath)
{
  EXPECT_EQ(remote::object_path({"s3", "backups/ostrell"}, "app/app_db/a.tar.gz"),
            "s3:backups/ostrell/app/app_db/a.tar.gz");
  EXPECT_EQ(remote::object_path({"s3", "backups/"}, "app/a"), "s3:backups/app/a");
  EXPECT_EQ(remote::object_path({"box", ""}, "app/a"), "box:app/a");
  EXPECT_EQ(remote::object_path({"box", "/srv"}, ""), "box:/srv");
}

TEST(Remotes, RclonesMessageIsOneLineWithoutCredentials)
{
  const struct {
    std::string err;
    std::string message;
  } cases[] = {
      {"2027/01/01 22:46:03 ERROR : Attempt 1/1 failed with 1 errors and: read metadata failed: Propfind "
       "\"http://u:***@127.0.0.1:18099/x/f.bin\": dial tcp 127.0.0.1:18099: connect: connection refused\n"
       "2027/01/01 22:46:03 Failed to copyto: read metadata failed: Propfind "
       "\"https://ops:s3cr3t@dav.example/x/f.bin\": "
       "dial tcp: connect: connection refused\n",
       "read metadata failed: Propfind \"https://***@dav.example/x/f.bin\": dial tcp: connect: connection refused"},
      {"2027/01/01 22:46:04 Failed to copyto: RequestError: send request failed\n"
       "caused by: Head \"http://127.0.0.1:18097/backups/x/f.bin\": dial tcp 127.0.0.1:18097: connect: connection "
       "refused\n",
       "RequestError: send request failed caused by: Head \"http://127.0.0.1:18097/backups/x/f.bin\": dial tcp "
       "127.0.0.1:18097: connect: connection refused"},
      {"2027/01/01 22:46:12 Failed to lsjson with 2 errors: last error was: error in ListJSON: directory not found\n",
       "error in ListJSON: directory not found"},
      {"2027/01/01 22:46:12 ERROR : f.bin.partial: Couldn't delete: Method Not Allowed: 405 Method Not Allowed\n",
       "f.bin.partial: Couldn't delete: Method Not Allowed: 405 Method Not Allowed"},
      {"2027/01/01 22:46:12 Failed to create file system for \"s3:b\": secret_access_key=\"AbC/xyz\" pass=hunter2, "
       "https://h/o?X-Amz-Credential=AKIA1&X-Amz-Signature=ffee&x=1\n",
       "Failed to create file system for \"s3:b\": secret_access_key=*** pass=***, https://h/o?X-Amz-Credential=***&"
       "X-Amz-Signature=***&x=1"},
      {"Error: unknown flag: --x\x1b[0m\nUsage:\n  rclone lsjson remote:path [flags]\n",
       "Error: unknown flag: --x\\x1b[0m"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote::rclone_message(c.err), c.message) << c.err;
  }
}

TEST(Remotes, ARemoteIsShownWithoutCredentials)
{
  EXPECT_EQ(remote::shown(Remote{"s3", "backups/ostrell"}), "s3:backups/ostrell");
  EXPECT_EQ(remote::shown(Remote{"https", "//ops:Xs3cr3t@dav.example/x"}), "https://***@dav.example/x");
  EXPECT_EQ(remote::shown(":sftp,host=h,pass=Xs3cr3t:/srv"), ":sftp,host=***,pass=***:/srv");
  EXPECT_EQ(remote::shown("s3:a\nb"), "s3:a\\nb");
}
