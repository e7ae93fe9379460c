// The program: start-up, the action menu, and the one place failures are reported.
#pragma once

#include <string>
#include <vector>

namespace ostrell {

// Runs the program on the arguments after its name; exit status 0 when every item was done, 1 on a failure (one
// line on standard error), 2 for a bad command line, 128 + N on signal N.
int run_program(const std::vector<std::string>& args);

} // namespace ostrell
