#include "program.hpp"

#include "menu.hpp"
#include "settings.hpp"
#include "startup.hpp"
#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/interrupt.hpp"
#include "util/lock.hpp"
#include "util/text.hpp"

#include <iostream>

namespace ostrell {

int run_program()
{
  interrupt::install();
  http::global_init();
  try {
    Settings settings = settings_from_environment();
    const RunLock lock = RunLock::acquire(settings.lock_file); // held until the program ends
    const Run run = startup(std::move(settings));
    return main(run);
  } catch (const AuthenticationFailed& e) {
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const Interrupted& e) {
    std::cout.flush();
    std::cerr << "ostrell: error: " << interrupt::describe(e.signal_number()) << std::endl;
    return 128 + e.signal_number();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "ostrell: error: " << sanitize_utf8(e.what()) << std::endl;
    return 1;
  }
}

} // namespace ostrell
