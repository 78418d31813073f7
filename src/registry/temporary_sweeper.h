// TemporarySweeper: removes the temporary files that saves cut short (a killed process) left
// beside an agent's registry file. A save writes "<file>.tmp.<pid>.<n>" (both numbers decimal)
// and renames it over the file; one that is older than a minute belongs to no save in flight.
// Only regular files whose names have exactly that form for the file in question are removed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace qv::registry {

class TemporarySweeper {
 public:
  // A temporary file last modified more than this many seconds ago is stale.
  static constexpr int64_t kStaleSeconds = 60;
  // A directory is listed at most once per this many seconds; a directory of registry files can
  // hold a million agents' files, and every agent loaded would otherwise list it again.
  static constexpr int64_t kListingSeconds = 60;
  // Listings kept at most; beyond that the oldest go first.
  static constexpr size_t kMaxListings = 1024;

  using SecondsFn = int64_t (*)();

  // monotonic: seconds on a clock that never goes back, for the age of listings; null uses the
  // system's monotonic clock. File ages always come from the real-time clock.
  explicit TemporarySweeper(SecondsFn monotonic = nullptr) : monotonic_(monotonic) {}

  // Removes the stale temporary files of the file at path. The directory's listing is reused
  // while it is younger than kListingSeconds, so a temporary file created after it is found at
  // a later sweep. Never fails; file system errors leave the files where they are.
  void sweep(const std::string& path);

  // Whether name is "<file>.tmp.<pid>.<n>" with decimal numbers.
  static bool is_temporary_of(std::string_view name, std::string_view file);

 private:
  struct Listing {
    int64_t listed_at = 0;
    std::vector<std::string> names;  // temporary files of registry files, not yet examined
  };
  int64_t now() const;
  void keep_listing(const std::string& dir, Listing listing);

  SecondsFn monotonic_;
  std::mutex mu_;
  absl::flat_hash_map<std::string, Listing> listings_;
};

// The sweeper of the process, used when an agent's file is loaded.
TemporarySweeper& process_temporary_sweeper();

}  // namespace qv::registry
