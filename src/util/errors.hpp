// The program's error model: a failure that ends the program is thrown as Error (or a subclass) and caught once, in
// run_program(), which prints it as one line on standard error (exit status 1). Failures a caller expects in a normal
// run return a plain result (a flag, an optional) instead.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace ostrell {

// A failure that ends the program; what() is the one-line diagnostic.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A command line or a value the operator gave that cannot be used as given: printed with a hint to --help, exit
// status 2.
class UsageError : public Error {
public:
  using Error::Error;
};

// The engine (or a command it runs) does not know the named object.
class NotFound : public Error {
public:
  using Error::Error;
};

// The engine already holds an object of that name (its 409).
class Conflict : public Error {
public:
  using Error::Error;
};

// The token could not be checked or Vault refused it; printed without the usual "ostrell: error: " prefix, what() on
// its line and cause() (no token given, refused, Vault unreachable) on the next. Neither holds the token.
class AuthenticationFailed : public Error {
public:
  explicit AuthenticationFailed(std::string cause) : Error("Failed to authenticate with Vault"), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

private:
  std::string cause_;
};

// The operator interrupted the run (Ctrl+C, SIGTERM, a hang-up or quit); the program ends with 128 + its number.
class Interrupted : public Error {
public:
  explicit Interrupted(int signal_number) : Error("interrupted"), signal_number_(signal_number) {}
  int signal_number() const { return signal_number_; }

private:
  int signal_number_;
};

// The run may no longer start work, its claim on the swarm not known to be its own: unwinds as an interrupt does (what
// the run stopped comes back), then ends the program with status 1; what() names the cause.
class Fenced : public Interrupted {
public:
  explicit Fenced(const std::string& cause) : Interrupted(0), cause_(cause) {}
  const char* what() const noexcept override { return cause_.c_str(); }

private:
  std::string cause_;
};

// No answer in time, a refused connection or a server error (5xx): worth trying again later, unlike a refusal.
class Unavailable : public Error {
public:
  using Error::Error;
};

// The program named first in a command line is not on the search path.
class CommandNotFound : public Error {
public:
  using Error::Error;
};

} // namespace ostrell
