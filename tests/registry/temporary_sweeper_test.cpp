#include "registry/temporary_sweeper.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace qv::registry {
namespace {

namespace fs = std::filesystem;

TEST(TemporarySweeper, NamesOfTheFilesTemporaries) {
  struct Case {
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"7.json.tmp.1.0", true},
      {"7.json.tmp.4294967295.18446744073709551615", true},
      {"7.json", false},
      {"7.json.tmp.", false},
      {"7.json.tmp.1", false},
      {"7.json.tmp.1.", false},
      {"7.json.tmp..1", false},
      {"7.json.tmp.+1.1", false},
      {"7.json.tmp.1.1x", false},
      {"7.json.tmp.1.1.1", false},
      {"17.json.tmp.1.1", false},
      {"7.jsonx.tmp.1.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TemporarySweeper::is_temporary_of(c.name, "7.json"), c.matches);
  }
}

int64_t g_monotonic = 1000;
int64_t test_clock() { return g_monotonic; }

// A directory is listed at most once a minute: a stale temporary file created after the listing
// is removed by the first sweep after the listing has aged, and a young one found by a listing
// is looked at again once it has aged, without a new listing.
TEST(TemporarySweeper, ListingsAreReusedForAMinute) {
  char tmpl[] = "/tmp/qv_sweeper_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string file = (dir / "7.json").string();
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto make = [&](const char* name, bool old) {
    std::ofstream(dir / name) << "{";
    if (old) fs::last_write_time(dir / name, an_hour_ago);
  };

  TemporarySweeper sweeper(test_clock);
  make("7.json.tmp.1.0", false);
  sweeper.sweep(file);  // lists the directory
  EXPECT_TRUE(fs::exists(dir / "7.json.tmp.1.0"));

  make("7.json.tmp.1.1", true);  // after the listing
  fs::last_write_time(dir / "7.json.tmp.1.0", an_hour_ago);
  g_monotonic += TemporarySweeper::kListingSeconds - 1;
  sweeper.sweep(file);
  EXPECT_FALSE(fs::exists(dir / "7.json.tmp.1.0"));
  EXPECT_TRUE(fs::exists(dir / "7.json.tmp.1.1"));

  g_monotonic += 1;
  sweeper.sweep(file);
  EXPECT_FALSE(fs::exists(dir / "7.json.tmp.1.1"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::registry
