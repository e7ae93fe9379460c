// Servers of rclone's backends on loopback (WebDAV and SFTP by `rclone serve`, S3 by npm's s3rver), each with the
// rclone remote that reaches it, configured as an operator would: RCLONE_CONFIG_<NAME>_* variables of this process.
#pragma once

#include "remote/remote.hpp"
#include "support/support.hpp"
#include "util/fd.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace testing_support {

// A server process whose standard output and error go to a log file; killed and reaped when dropped.
class ServerProcess {
public:
  ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

private:
  pid_t pid_ = -1;
};

// One backend's server with its files in a folder of its own, and the remotes that reach it.
class RemoteServer {
public:
  enum class Kind { webdav, sftp, s3 };
  // Starts the server (and for WebDAV and SFTP a read-only one over the same files) on free loopback ports, waits
  // until it takes connections and configures its remotes; throws when it does not come up.
  explicit RemoteServer(Kind kind);
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // "webdav", "sftp", "s3".
  static std::string name_of(Kind kind);

  // The remote path the tests push to: a folder on the server.
  const ostrell::remote::Remote& remote() const { return remote_; }
  // The same folder through a server that refuses every change; none for S3.
  const std::optional<ostrell::remote::Remote>& read_only() const { return read_only_; }
  // The same folder through a proxy with the backend's fault: for S3 one that answers every deletion 403 (an
  // append-only bucket), for WebDAV one that changes the first byte of every file read; none for SFTP.
  const std::optional<ostrell::remote::Remote>& faulty() const { return faulty_; }
  // The password in the remote's configuration (for S3 its secret key).
  const std::string& password() const { return password_; }
  // The password as it stands in rclone's configuration, obscured.
  const std::string& obscured() const { return obscured_; }
  // The server's log: its standard output and error (s3rver logs each stored part of a multipart upload).
  std::string log() const;
  // The folder the server keeps the remote's files in, as they are on its disk (WebDAV and SFTP).
  std::filesystem::path files() const { return dir_.path() / "files" / "copies"; }
  // Ends the servers: the remotes then reach nothing.
  void stop();
  // Kills every rclone process that reaches this server's remotes (by the RCLONE_CONFIG of its environment), such as
  // those a killed program left; other tests' rclone runs are left alone.
  void kill_clients() const;

private:
  TempDir dir_;
  std::unique_ptr<EnvOverride> env_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ServerProcess> read_only_server_;
  std::unique_ptr<ServerProcess> proxy_;
  ostrell::remote::Remote remote_;
  std::optional<ostrell::remote::Remote> read_only_;
  std::optional<ostrell::remote::Remote> faulty_;
  int fault_port_ = 0;
  std::string password_;
  std::string obscured_;
};

// A remote whose server is dead, configured as RemoteServer's are: nothing listens on its port (it refuses), or a
// socket takes its connections and never answers (it hangs).
class DeadRemote {
public:
  enum class Way { refusing, hanging };
  DeadRemote(RemoteServer::Kind kind, Way way);
  const ostrell::remote::Remote& remote() const { return remote_; }
  static std::string name_of(Way way);

private:
  TempDir dir_;
  ostrell::Fd listener_;
  std::unique_ptr<EnvOverride> env_;
  ostrell::remote::Remote remote_;
};

} // namespace testing_support
