// The one place where an internal fault meets the C interface: every exported call runs its
// body through boundary(), which lets no exception out. Expected failures are ordinary results;
// anything thrown (memory that cannot be obtained, a broken invariant) is reported on stderr
// and ends the process.
#pragma once

#include <exception>

namespace qv {

[[noreturn]] void fatal_fault(const char* what) noexcept;

template <typename Fn>
auto boundary(Fn&& fn) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    fatal_fault(e.what());
  } catch (...) {
    fatal_fault("unknown exception");
  }
}

}  // namespace qv
