// corvane_update_agent: the update service and its administrator's commands.
#include <cstdio>
#include <cstdlib>

#include "updater-service/service_program.hpp"

int main(int argc, char** argv) {
  const int code = corvane::update_service::agent_main(argc, argv);
  // The service's worker is never joined (an install it runs must not hold the stop back).
  std::fflush(nullptr);
  std::_Exit(code);
}
