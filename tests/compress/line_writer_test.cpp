#include "compress/line_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::compress {
namespace {

// Appends of every length up to well past the short-copy forms, with and without room left.
TEST(LineWriter, AppendsEveryLengthExactly) {
  std::string source;
  for (int i = 0; i < 40; ++i) source.push_back(static_cast<char>('a' + i % 26));
  for (size_t room : {size_t{0}, size_t{5}, size_t{1000}}) {
    SCOPED_TRACE(room);
    std::string out = "stale content";
    std::string want;
    LineWriter w(out, room);
    for (size_t n = 0; n <= source.size(); ++n) {
      w.append(std::string_view(source).substr(n % 3, n));
      w.put('|');
      want += source.substr(n % 3, n);
      want += '|';
    }
    EXPECT_EQ(w.size(), want.size());
    w.finish();
    EXPECT_EQ(out, want);
  }
}

// A line that would pass its limit keeps what fitted, drops the rest and says so.
TEST(LineWriter, StopsAtItsLimit) {
  struct Case {
    const char* name;
    size_t room;
  };
  for (const Case& c : {Case{"no room", 0}, Case{"room past the limit", 100}}) {
    SCOPED_TRACE(c.name);
    std::string out;
    LineWriter w(out, c.room, 10);
    w.append("0123456789");
    EXPECT_FALSE(w.overflowed());
    w.put('x');
    w.append("ab");
    EXPECT_TRUE(w.overflowed());
    w.finish();
    EXPECT_EQ(out, "0123456789");
  }
}

}  // namespace
}  // namespace qv::compress
