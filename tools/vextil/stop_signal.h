// The signals that ask a run of the tool to end (SIGINT, SIGTERM and, for a sender whose output
// is gone, SIGPIPE): the handler only notes the signal, and the run finishes the work in hand,
// writes its summary and ends. A blocking read interrupted by one returns, so that a sender
// waiting for input stops at once.
#pragma once

#include <csignal>

namespace vextil {

// Installs the handler for SIGINT and SIGTERM, and for SIGPIPE when `pipe` is set (otherwise
// SIGPIPE keeps its disposition).
void install_stop_handlers(bool pipe);
// The signal that asked the run to end, or 0.
int stop_signal();

}  // namespace vextil
