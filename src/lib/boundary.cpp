/*
 * Prints the fault text and aborts, so no destructors or exit handlers run.
 */
#include "lib/boundary.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

void fatal_fault(const char* what) noexcept {
  std::fprintf(stderr, "quorvantelix_vextil: internal fault: %s; aborting\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv
