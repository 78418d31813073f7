#include "stop_signal.h"

#include <signal.h>

namespace vextil {
namespace {

volatile std::sig_atomic_t g_signal = 0;

void on_stop_signal(int signal) { g_signal = signal; }

}  // namespace

void install_stop_handlers(bool pipe) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns with EINTR
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (pipe) ::sigaction(SIGPIPE, &action, nullptr);
}

int stop_signal() { return g_signal; }

}  // namespace vextil
