#include "program.hpp"

#include "menu.hpp"
#include "settings.hpp"
#include "startup.hpp"
#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <iostream>

namespace ostrell {

int run_program()
{
  interrupt::install();
  http::global_init();
  try {
    const Run run = startup(settings_from_environment());
    return main(run);
  } catch (const AuthenticationFailed& e) {
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const Interrupted&) {
    std::cout.flush();
    std::cerr << "ostrell: error: interrupted" << std::endl;
    return 130;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "ostrell: error: " << sanitize_utf8(e.what()) << std::endl;
    return 1;
  }
}

} // namespace ostrell
