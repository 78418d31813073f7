/*
 * Deletes leftover temporary files of one registry file by working through a cached list of the
 * temporaries in its directory. A sweep takes that list out of the shared map under the mutex, or
 * reads the directory afresh, examines the names that belong to its own file, and hands the others
 * back through keep_listing. The file system work runs with the mutex released, so two sweeps of
 * one directory can overlap, and keep_listing settles which list stays.
 */
#include "registry/temporary_sweeper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qv::registry {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".tmp.<pid>.<n>"
bool is_temporary_suffix(std::string_view s) {
  constexpr std::string_view kTmp = ".tmp.";
  if (s.substr(0, kTmp.size()) != kTmp) return false;
  s.remove_prefix(kTmp.size());
  const size_t dot = s.find('.');
  // A further dot fails the digit test: ".tmp.12.3.4" leaves "3.4" after the first dot.
  return dot != std::string_view::npos && all_digits(s.substr(0, dot)) &&
         all_digits(s.substr(dot + 1));
}

// A temporary file of some agent's registry file: "<aid>.json.tmp.<pid>.<n>".
bool is_registry_temporary(std::string_view name) {
  const size_t json = name.find(".json.tmp.");
  // For "7.json.tmp.12.3" the match is at 1, so "7" must be digits and the suffix test starts 5
  // characters later, at ".tmp.12.3".
  return json != std::string_view::npos && all_digits(name.substr(0, json)) &&
         is_temporary_suffix(name.substr(json + 5));
}

std::vector<std::string> list_registry_temporaries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened yields an empty list, which sweep keeps like any other until
  // it expires.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (is_registry_temporary(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// True when the regular file at path was last modified more than `seconds` ago.
bool is_stale_regular_file(const std::string& path, int64_t seconds) {
  struct stat st {};
  // lstat judges a symbolic link itself, not its target, so a link is never stale; neither is a
  // file that has vanished.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(st.st_mtim.tv_sec);
  // At exactly 60 whole seconds the nanoseconds decide. A modification time in the future gives a
  // negative age, which is not stale.
  return age > seconds || (age == seconds && now.tv_nsec > st.st_mtim.tv_nsec);
}

}  // namespace

bool TemporarySweeper::is_temporary_of(std::string_view name, std::string_view file) {
  return name.size() > file.size() && name.substr(0, file.size()) == file &&
         is_temporary_suffix(name.substr(file.size()));
}

int64_t TemporarySweeper::now() const {
  if (monotonic_ != nullptr) return monotonic_();
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec);
}

void TemporarySweeper::sweep(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "7.json" gives "." and "/7.json" gives "/", where the plain substring would be empty.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view file =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const int64_t now_s = now();

  // This file's temporaries are taken out of the listing while they are examined.
  Listing listing;
  bool reused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = listings_.find(dir);
    if (it != listings_.end() && now_s - it->second.listed_at < kListingSeconds) {
      // With the entry gone from the map, a sweep of the same directory that starts meanwhile
      // lists it for itself instead of sharing these names.
      listing = std::move(it->second);
      listings_.erase(it);
      reused = true;
    }
  }
  if (!reused) listing = Listing{now_s, list_registry_temporaries(dir)};

  std::vector<std::string> kept;
  kept.reserve(listing.names.size());
  for (std::string& name : listing.names) {
    if (!is_temporary_of(name, file)) {
      kept.push_back(std::move(name));
      continue;
    }
    const std::string full = dir + "/" + name;
    if (is_stale_regular_file(full, kStaleSeconds)) {
      ::unlink(full.c_str());
    } else if (::access(full.c_str(), F_OK) == 0) {
      kept.push_back(std::move(name));  // young: looked at again by a later sweep
    }
  }
  listing.names = std::move(kept);
  // A reused listing goes back with its original listed_at, so sweeps do not prolong its life: one
  // made at second 100 serves until 159 and is replaced from 160 on.
  keep_listing(dir, std::move(listing));
}

void TemporarySweeper::keep_listing(const std::string& dir, Listing listing) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = listings_.find(dir);
  if (it != listings_.end()) {
    // Another sweep of the same directory ran meanwhile: keep the newer listing, with this
    // sweep's remaining names.
    if (it->second.listed_at > listing.listed_at) return;
    it->second = std::move(listing);
    return;
  }
  // Only a directory without an entry gets here, so replacing a listing evicts nothing.
  if (listings_.size() >= kMaxListings) {
    auto oldest = listings_.begin();
    for (auto i = listings_.begin(); i != listings_.end(); ++i) {
      if (i->second.listed_at < oldest->second.listed_at) oldest = i;
    }
    listings_.erase(oldest);
  }
  listings_.emplace(dir, std::move(listing));
}

TemporarySweeper& process_temporary_sweeper() {
  static TemporarySweeper* const sweeper = new TemporarySweeper();  // never destroyed
  return *sweeper;
}

}  // namespace qv::registry
