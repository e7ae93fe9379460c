// `ostrell recover` and a run's guardian: start-up's clean-ups of what ended runs left, and nothing else.
#pragma once

#include "settings.hpp"

#include <string>

namespace ostrell {

// `ostrell recover` (the caller holds the host's lock): the claim taken as a run takes it, what ended runs left put
// right, the metrics written again, a line for what is still held; 0, or 1 when a service is still held at 0 by a run
// that has ended. Throws ClaimHeld when another run holds the claim, Error when the engine or the store fails.
int recover_command(const Settings& settings);

// The guardian's program (`ostrell --guardian LABEL`, the run's pipe on GUARDIAN_PIPE_FD): waits for the run LABEL
// names to end; when it died without saying so, takes the host's lock (waiting while another process of ostrell holds
// it, unless that one has brought back what the run held) and does what recover_command() does. Every line goes to
// its standard output, stamped; 0 when nothing is left held, else 1.
int guardian_program(const std::vector<std::string>& args);

} // namespace ostrell
