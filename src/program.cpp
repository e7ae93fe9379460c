#include "program.hpp"

#include "check.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "host/calls.hpp"
#include "menu.hpp"
#include "monitoring.hpp"
#include "recover.hpp"
#include "settings.hpp"
#include "startup.hpp"
#include "terminal/tty.hpp"
#include "util/credentials.hpp"
#include "util/errors.hpp"
#include "util/guardian.hpp"
#include "util/http.hpp"
#include "util/interrupt.hpp"
#include "util/lock.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include <unistd.h>

namespace ostrell {

namespace {

// The exit status run_program() ends with for `e` (its handlers below), which the notify command is told too.
int exit_status_of(const std::exception& e)
{
  if (dynamic_cast<const UsageError*>(&e) != nullptr) {
    return 2;
  }
  if (const auto* interrupted = dynamic_cast<const Interrupted*>(&e);
      interrupted != nullptr && dynamic_cast<const Fenced*>(&e) == nullptr) {
    return 128 + interrupted->signal_number();
  }
  return 1;
}

} // namespace

int run_program(const std::vector<std::string>& args)
{
  if (!args.empty() && args.front() == GUARDIAN_ARGUMENT) {
    // A run's guardian: the terminal's signals ignored, not handled (see recover.hpp).
    http::global_init();
    return guardian_program(args);
  }
  interrupt::install();
  http::global_init();
  withhold_secrets_from_children(); // the Vault token is the run's alone
  try {
    const Invocation invocation = parse_command_line(args);
    if (invocation.kind == Invocation::Kind::help) {
      std::cout << USAGE;
      return 0;
    }
    if (invocation.kind == Invocation::Kind::version) {
      std::cout << "ostrell " << VERSION << std::endl;
      return 0;
    }
    if (invocation.kind == Invocation::Kind::check) {
      // Reads the settings itself: a setting that does not read is one of its lines. No lock, no claim.
      return check::check_command();
    }
    if (invocation.kind != Invocation::Kind::menu && invocation.kind != Invocation::Kind::list &&
        invocation.kind != Invocation::Kind::status && ::isatty(STDOUT_FILENO) != 1) {
      // A command's output in a file or a pipe (a schedule's log): every line with its time, its
      // errors on standard error too, from the settings on.
      terminal::stamp_lines();
    }
    // A stack restore asks the engine first: one of a stack that is not deployed into volumes
    // it makes replaces nothing (run_invocation() refuses the others).
    if (invocation.kind == Invocation::Kind::restore && invocation.stacks.empty() && !invocation.yes &&
        !terminal::stdin_is_terminal()) {
      throw UsageError("restore without a terminal needs --yes to confirm it; nothing was changed");
    }
    Settings settings = settings_from_environment();
    terminal::set_full_screen(settings.terminal);
    if (invocation.kind == Invocation::Kind::list && invocation.remote) {
      return list_remote(settings, *invocation.remote, invocation.stacks);
    }
    if (invocation.kind == Invocation::Kind::list) {
      const archive::Store store(settings.backup_dir);
      store.check_root();
      if (!invocation.stacks.empty()) {
        refuse_unknown_stacks(invocation.stacks, deployed_stacks(settings.engine), store);
      }
      const int status = list_archives(store, invocation.stacks);
      list_held_services(settings.engine, invocation.stacks);
      return status;
    }
    if (invocation.kind == Invocation::Kind::status && !invocation.forget) {
      return show_status(settings, invocation.stacks, invocation.max_age);
    }
    // A backup's dry run only reads and plans: it waits for no other run and keeps none waiting, so it takes
    // neither this host's lock nor the swarm's claim.
    const bool dry_run = invocation.kind == Invocation::Kind::backup && invocation.dry_run;
    std::optional<RunLock> lock; // held until the program ends
    if (!dry_run) {
      lock.emplace(RunLock::acquire(settings.lock_file));
    }
    if (invocation.kind == Invocation::Kind::status) {
      return forget_status(settings, *invocation.forget);
    }
    if (invocation.kind == Invocation::Kind::recover) {
      return recover_command(settings);
    }
    if (invocation.kind == Invocation::Kind::prune) {
      const archive::Store store(settings.backup_dir);
      store.check_root();
      const int status = invocation.remote ? 0 : prune_archives(store, invocation.keep, invocation.dry_run);
      return std::max(status, prune_remotes(settings, invocation.remote, invocation.keep, invocation.dry_run));
    }
    const MonitorSettings monitor = settings.monitor;
    std::optional<Run> started;
    try {
      const bool may_restore = invocation.kind == Invocation::Kind::restore || invocation.kind == Invocation::Kind::menu;
      started.emplace(
          startup(std::move(settings), may_restore, dry_run, invocation.kind == Invocation::Kind::restore));
    } catch (const Interrupted& e) {
      notify(monitor, outcome_text({}, 128 + e.signal_number(), interrupt::describe(e.signal_number())),
             128 + e.signal_number());
      throw;
    } catch (const AuthenticationFailed& e) {
      notify(monitor, outcome_text({}, 1, std::string(e.what()) + ": " + e.cause()), 1);
      throw;
    } catch (const std::exception& e) {
      notify(monitor, outcome_text({}, exit_status_of(e), e.what()), exit_status_of(e));
      throw;
    }
    const Run& run = *started;
    // What the run's jobs left on other nodes goes once the action has ended (after an
    // interrupt, it waits for the next run).
    const auto sweep = [&run, dry_run] {
      if (dry_run) {
        return; // it ran no job
      }
      try {
        run.swarm->sweep_job_containers(
            host::sweep_command(run.settings.HELPER_IMAGE, run.settings.node_engine_socket));
      } catch (const std::exception& e) {
        spdlog::warn("The containers of this run's helper jobs could not be removed: {}", e.what());
      }
    };
    // A dry run tried nothing: the status record stays as the last real attempts left it.
    const auto report = [&](int status, const std::string& error) {
      if (dry_run) {
        notify(monitor, outcome_text({}, status, error), status);
      } else {
        report_action(run, status, error);
      }
    };
    int status = 1;
    std::optional<FetchedCopies> fetched; // a restore's copies from a remote, removed once it has ended
    try {
      if (invocation.remote && invocation.kind == Invocation::Kind::restore) {
        fetched.emplace(run.store(), to_label(run.id));
        fetch_for_restore(run.settings, invocation, *fetched);
        started->fetched = fetched->store();
      }
      status = invocation.kind == Invocation::Kind::menu ? main(*started) : run_invocation(run, invocation);
    } catch (const Fenced& e) {
      report(1, e.what());
      throw;
    } catch (const Interrupted& e) {
      report(128 + e.signal_number(), interrupt::describe(e.signal_number()));
      throw;
    } catch (const std::exception& e) {
      sweep();
      report(exit_status_of(e), e.what());
      throw;
    }
    sweep();
    if (const auto lost = run.claim ? run.claim->lost() : std::nullopt) {
      // Its renewals did not reach the swarm in time: another run may have worked beside it.
      const std::string error = "this run lost its claim on the swarm while it ran (" + sanitize_utf8(*lost) +
                                "); another run may have worked at the same time";
      report(1, error);
      terminal::say_error("ostrell: error: " + error);
      return 1;
    }
    report(status, "");
    return status;
  } catch (const UsageError& e) {
    terminal::say_error("ostrell: error: " + printable_lines(mask_credentials(e.what())) + "\nTry 'ostrell --help'.");
    return 2;
  } catch (const AuthenticationFailed& e) {
    // Two lines: the refusal as it always reads, then its cause.
    terminal::say_error(std::string(e.what()) + "\n" + sanitize_utf8(mask_credentials(e.cause())));
    return 1;
  } catch (const Fenced& e) {
    terminal::say_error("ostrell: error: " + printable_lines(e.what()));
    return 1;
  } catch (const Interrupted& e) {
    terminal::say_error("ostrell: error: " + interrupt::describe(e.signal_number()));
    return 128 + e.signal_number();
  } catch (const std::exception& e) {
    terminal::say_error("ostrell: error: " + printable_lines(mask_credentials(e.what())));
    return 1;
  }
}

} // namespace ostrell
