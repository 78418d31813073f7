// written(f): the text that f appends to a fresh LineWriter, which starts with no room so that
// every append also exercises its growth.
#pragma once

#include <string>

#include "compress/line_writer.h"

namespace qv::testing {

template <typename F>
std::string written(F&& f) {
  std::string s;
  compress::LineWriter w(s, 0);
  f(w);
  w.finish();
  return s;
}

}  // namespace qv::testing
