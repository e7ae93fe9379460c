/*
 * Runs real servers on loopback ports for tests that copy to a remote: s3rver for S3 and `rclone
 * serve` for WebDAV and SFTP, some with a read-only twin or a proxy that injects faults. rclone
 * learns of each remote through environment variables alone, held in place by an override that
 * belongs to the server object. The order is fixed: pick ports, fork the servers, set the
 * variables, then wait until each port answers. A second kind of remote has no server at all and
 * either refuses connections or never replies.
 */
#include "support/remote_servers.hpp"

#include "util/process.hpp"
#include "util/text.hpp"

#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

constexpr const char* BUCKET = "ostrell-copies";
constexpr const char* S3RVER_KEY = "S3RVER"; // s3rver's one access key and its secret

// A loopback port nothing listens on now (the kernel's pick, given back at once).
int free_port()
{
  const ostrell::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still 0, which asks the kernel to choose one; getsockname then tells
  // which it was.
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free loopback port");
  }
  return ntohs(address.sin_port);
}

// Whether something takes connections on the loopback port.
bool listening(int port)
{
  const ostrell::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The probe's connection is closed as soon as the function returns, so the server sees a client
  // that says nothing.
  return socket && ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Waits until the server on `port` takes connections; throws with its log when it does not within a minute.
void wait_listening(int port, const fs::path& log)
{
  // The steady clock is not moved by a change of the system time, so the minute stays a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!listening(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      throw std::runtime_error("the server on port " + std::to_string(port) + " did not come up: " + text.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The password as rclone's configuration keeps it, given to `rclone obscure` on its standard input.
std::string obscure(const std::string& password)
{
  // rclone takes a password in its settings only in obscured form. The `-` makes it read the
  // password from standard input, which keeps it out of the process list.
  ostrell::ProcessOptions options;
  options.input = password;
  const auto result = ostrell::run_process({"rclone", "obscure", "-"}, options);
  const auto lines = ostrell::split_lines(result.out);
  if (result.status != 0 || lines.empty()) {
    throw std::runtime_error("rclone obscure failed: " + result.err);
  }
  return lines.front();
}

// The remote's name as rclone's variables spell it.
std::string upper(std::string name)
{
  // toupper is defined only for values of unsigned char, hence the inner cast. `ostrells3` becomes
  // `OSTRELLS3`.
  for (char& c : name) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

} // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const fs::path& log)
{
  // The pointers lead into argv's own strings, which outlive the exec. The array is built before
  // the fork because a child of a process with several threads should do little more than plain
  // system calls until it execs.
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  // execvp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("cannot fork");
  }
  // The child leads a process group of its own, so the destructor can reach whatever the server
  // starts as well.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A signal mask survives both fork and exec. Cleared here, it cannot leave the server deaf to
    // a signal that the test happened to block.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Several servers share one log; with O_APPEND each write lands at its current end and does
    // not overwrite another's.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(args[0], args.data());
    // Reached only when the program could not be started. _exit leaves the test's exit handlers
    // and buffered output alone, which the child holds copies of; the parent notices when the port
    // never answers.
    _exit(127);
  }
}

ServerProcess::~ServerProcess()
{
  // A process id of 0 or below must not get here, since kill would take it for a whole group or
  // more. The group is killed first, then the process itself in case it had not yet moved to its
  // group; waitpid then removes the dead child from the process table.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The names serve as rclone's backend types and as part of the remotes' names, so they must keep
// rclone's spelling.
std::string RemoteServer::name_of(Kind kind)
{
  switch (kind) {
  case Kind::webdav:
    return "webdav";
  case Kind::sftp:
    return "sftp";
  case Kind::s3:
    return "s3";
  }
  return "?";
}

RemoteServer::RemoteServer(Kind kind)
{
  const fs::path root = dir_.path() / "files";
  fs::create_directories(root);
  const fs::path log = dir_.path() / "server.log";
  const std::string name = "ostrell" + name_of(kind);
  // rclone reads a remote's options from variables spelled this way:
  // RCLONE_CONFIG_OSTRELLSFTP_TYPE sets the type of the remote `ostrellsftp`. The name in remote_
  // and the prefix must therefore stay in step.
  const std::string prefix = "RCLONE_CONFIG_" + upper(name) + "_";
  const std::string ro_prefix = "RCLONE_CONFIG_" + upper(name) + "RO_";
  // No operator's configuration file, and none of this machine's CA bundle for AWS, which rclone's S3 backend
  // refuses to take with its own transport.
  EnvOverride::Values values{{"RCLONE_CONFIG", (dir_.path() / "rclone.conf").string()},
                             {"AWS_CA_BUNDLE", std::nullopt}};
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Stays 0 for S3, which has no read-only twin, and the wait at the end is then skipped.
  int ro_port = 0;
  if (kind == Kind::s3) {
    password_ = S3RVER_KEY;
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{S3RVER_PROGRAM, "-d", root.string(), "-a", "127.0.0.1", "-p", std::to_string(port),
                                 "--configure-bucket", BUCKET},
        log);
    values[prefix + "TYPE"] = "s3";
    values[prefix + "PROVIDER"] = "Other";
    values[prefix + "ENDPOINT"] = "http://" + address;
    values[prefix + "ACCESS_KEY_ID"] = S3RVER_KEY;
    values[prefix + "SECRET_ACCESS_KEY"] = S3RVER_KEY;
    values[prefix + "FORCE_PATH_STYLE"] = "true";
    // Parts of 5 MiB, the least S3 takes, from 5 MiB on: a file of 12 MiB goes in three.
    values[prefix + "CHUNK_SIZE"] = "5M";
    values[prefix + "UPLOAD_CUTOFF"] = "5M";
    remote_ = {name, std::string(BUCKET) + "/copies"};
    // The same bucket behind a proxy that refuses deletions.
    const int proxy_port = free_port();
    proxy_ = std::make_unique<ServerProcess>(std::vector<std::string>{"python3", HTTP_FAULT_PROXY_SCRIPT,
                                                                      std::to_string(proxy_port), std::to_string(port),
                                                                      "refuse-delete"},
                                             log);
    const std::string fault_prefix = "RCLONE_CONFIG_" + upper(name) + "FAULT_";
    // The faulty remote shares every option with the plain one except the endpoint, which leads
    // through the proxy.
    for (const char* option : {"TYPE", "PROVIDER", "ACCESS_KEY_ID", "SECRET_ACCESS_KEY", "FORCE_PATH_STYLE",
                               "CHUNK_SIZE", "UPLOAD_CUTOFF"}) {
      values[fault_prefix + option] = values[prefix + option];
    }
    values[fault_prefix + "ENDPOINT"] = "http://127.0.0.1:" + std::to_string(proxy_port);
    faulty_ = ostrell::remote::Remote{name + "fault", std::string(BUCKET) + "/copies"};
    fault_port_ = proxy_port;
  } else {
    // Random for each server, so finding it in a message can only mean that this password leaked.
    password_ = "pw-" + ostrell::random_hex_id();
    obscured_ = obscure(password_);
    const std::string command = kind == Kind::webdav ? "webdav" : "sftp";
    // Both servers are given the same root, so what is written through the first can be read
    // through the read-only one. They get a configuration path of their own, apart from the one
    // the clients use.
    const auto serve = [&](const std::string& at, bool read_only) {
      std::vector<std::string> argv{"rclone", "serve", command, "--addr", at, "--user", "ostrell", "--pass", password_,
                                    "--config", (dir_.path() / "server.conf").string(), "--cache-dir",
                                    (dir_.path() / "cache").string()};
      if (read_only) {
        argv.push_back("--read-only");
      }
      argv.push_back(root.string());
      return std::make_unique<ServerProcess>(argv, log);
    };
    server_ = serve(address, false);
    ro_port = free_port();
    const std::string ro_address = "127.0.0.1:" + std::to_string(ro_port);
    read_only_server_ = serve(ro_address, true);
    // Writes the same options twice, once for each address, so the two remotes differ only in the
    // server they reach.
    for (const auto& [at, key] : {std::pair{address, prefix}, std::pair{ro_address, ro_prefix}}) {
      values[key + "TYPE"] = command;
      values[key + "USER"] = "ostrell";
      values[key + "PASS"] = obscured_;
      if (kind == Kind::webdav) {
        // The password in the URL too, as some write it: no message may show it.
        values[key + "URL"] = "http://ostrell:" + password_ + "@" + at + "/";
        values[key + "VENDOR"] = "other";
      } else {
        values[key + "HOST"] = "127.0.0.1";
        values[key + "PORT"] = at.substr(at.find(':') + 1);
      }
    }
    remote_ = {name, "copies"};
    read_only_ = ostrell::remote::Remote{name + "ro", "copies"};
    if (kind == Kind::webdav) {
      // The same files behind a proxy that spoils what is read of them.
      const int proxy_port = free_port();
      proxy_ = std::make_unique<ServerProcess>(std::vector<std::string>{"python3", HTTP_FAULT_PROXY_SCRIPT,
                                                                        std::to_string(proxy_port),
                                                                        std::to_string(port), "flip-read"},
                                               log);
      const std::string fault_prefix = "RCLONE_CONFIG_" + upper(name) + "FAULT_";
      values[fault_prefix + "TYPE"] = "webdav";
      values[fault_prefix + "USER"] = "ostrell";
      values[fault_prefix + "PASS"] = obscured_;
      values[fault_prefix + "URL"] = "http://127.0.0.1:" + std::to_string(proxy_port) + "/";
      values[fault_prefix + "VENDOR"] = "other";
      faulty_ = ostrell::remote::Remote{name + "fault", "copies"};
      fault_port_ = proxy_port;
    }
  }
  // Set only after the servers were forked, so they do not inherit these variables. kill_clients
  // depends on that: the `rclone serve` processes are named rclone too and would be killed along
  // with the clients if they carried this RCLONE_CONFIG.
  env_ = std::make_unique<EnvOverride>(values);
  // The servers start side by side and are waited for in turn; once the constructor returns, each
  // port has taken a connection.
  wait_listening(port, log);
  if (ro_port) {
    wait_listening(ro_port, log);
  }
  if (fault_port_) {
    wait_listening(fault_port_, log);
  }
}

RemoteServer::~RemoteServer() = default;

std::string RemoteServer::log() const
{
  // Holds what all servers of this object have written so far; a log that does not exist yet reads
  // as empty.
  std::ifstream in(dir_.path() / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void RemoteServer::stop()
{
  // Each reset kills the process and waits for its end; a server that was never started is a null
  // pointer, for which reset does nothing. The variables stay set, so rclone still knows the
  // remote but finds nobody there.
  proxy_.reset();
  server_.reset();
  read_only_server_.reset();
}

void RemoteServer::kill_clients() const
{
  // The path lies in this object's own directory, so it marks the clients started under this
  // object's settings and no other rclone on the machine.
  const std::string mine = "RCLONE_CONFIG=" + (dir_.path() / "rclone.conf").string();
  // Not every entry here is a process. For the others, and for a process that has just ended, the
  // files cannot be read, the program name stays empty and the entry is skipped before its name is
  // turned into a number.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string program;
    // Arguments are separated by NUL bytes, so this reads the first, the program; it may hold a
    // full path, hence the comparison by file name.
    std::getline(cmdline, program, '\0');
    if (fs::path(program).filename() != "rclone") {
      continue;
    }
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable == mine) {
        ::kill(static_cast<pid_t>(std::stol(entry.path().filename().string())), SIGKILL);
        break;
      }
    }
  }
}

std::string DeadRemote::name_of(Way way)
{
  return way == Way::refusing ? "refusing" : "hanging";
}

DeadRemote::DeadRemote(RemoteServer::Kind kind, Way way)
{
  // For the refusing way this is all there is: nobody listens on the port, so the kernel turns
  // connections away.
  int port = free_port();
  if (way == Way::hanging) {
    // Connections complete in the kernel's backlog and are never accepted: no byte ever comes back.
    listener_ = ostrell::Fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binds to a port of the kernel's choice again, which replaces the one picked above. The
    // socket stays open in listener_ for as long as the object lives, or the port would start to
    // refuse.
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listener_.get(), 128) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port = ntohs(address.sin_port);
  }
  const std::string name = "ostrelldead" + RemoteServer::name_of(kind);
  const std::string prefix = "RCLONE_CONFIG_" + upper(name) + "_";
  EnvOverride::Values values{{"RCLONE_CONFIG", (dir_.path() / "rclone.conf").string()}, {"AWS_CA_BUNDLE", std::nullopt}};
  values[prefix + "TYPE"] = RemoteServer::name_of(kind);
  if (kind == RemoteServer::Kind::s3) {
    values[prefix + "PROVIDER"] = "Other";
    values[prefix + "ENDPOINT"] = "http://127.0.0.1:" + std::to_string(port);
    values[prefix + "ACCESS_KEY_ID"] = S3RVER_KEY;
    values[prefix + "SECRET_ACCESS_KEY"] = S3RVER_KEY;
    values[prefix + "FORCE_PATH_STYLE"] = "true";
    remote_ = {name, std::string(BUCKET) + "/copies"};
  } else {
    values[prefix + "USER"] = "ostrell";
    // No server ever checks this password, but rclone must still be able to decode it before it
    // tries to connect.
    values[prefix + "PASS"] = obscure("pw-dead");
    if (kind == RemoteServer::Kind::webdav) {
      values[prefix + "URL"] = "http://127.0.0.1:" + std::to_string(port) + "/";
      values[prefix + "VENDOR"] = "other";
    } else {
      values[prefix + "HOST"] = "127.0.0.1";
      values[prefix + "PORT"] = std::to_string(port);
    }
    remote_ = {name, "copies"};
  }
  // There is no wait here as there is for a real server: a port that refuses or hangs is already
  // in its final state.
  env_ = std::make_unique<EnvOverride>(values);
}

} // namespace testing_support
