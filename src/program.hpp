// The program: start-up, the action menu, and the one place failures are reported.
#pragma once

namespace ostrell {

// Runs the whole program and returns its exit status: 0 after "Operation complete." with
// every item done, 1 on a failure (one line on standard error), 130 on an interrupt.
int run_program();

} // namespace ostrell
