/*
 * Keeps a map of agents in memory and mirrors each to a small text file when there is a root. An
 * agent enters the map with its file already loaded; from then on lookups use the map, and
 * applied() changes it and either saves at once or leaves the agent dirty for flush(). An agent
 * whose file cannot be used carries a non-empty problem, which blocks lookups and updates until a
 * reload by last() succeeds. Write failures do not reach the caller of applied(): they wait in
 * warnings_ for take_warnings().
 */
#include "last_applied.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <string_view>

#include "registry_dir.h"
#include "state_file.h"

namespace vextil {
namespace {

constexpr std::string_view kHead = "vextil last applied 1";
// Exclusive: the largest timestamp accepted is 2^48 - 1, the most a 48-bit field holds.
constexpr uint64_t kTimestampLimit = uint64_t{1} << 48;
// Head, aid, 256 templates and the end line, with room to spare.
constexpr size_t kMaxFileSize = 16384;

// A decimal number of digits only, below limit. nullopt otherwise.
std::optional<uint64_t> decimal(std::string_view text, uint64_t limit) {
  uint64_t v = 0;
  // One spelling per number: "0" passes, "007" and "" do not. 20 digits are enough for any
  // uint64_t; from_chars() reports overflow and must stop at the very end, so "12x" fails.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v >= limit) return std::nullopt;
  return v;
}

// Reads a file's text into times. Empty on success, otherwise what is wrong.
template <typename Times>
std::string parse(std::string_view text, uint32_t aid, Times& times) {
  if (text.empty()) return "it is empty";
  // With this settled, the find() below always meets a line break, so end is never npos.
  if (text.back() != '\n') return "its last line is cut short";
  size_t number = 0;
  const std::string expected_aid = "aid " + std::to_string(aid);
  bool ended = false;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::string where = "line " + std::to_string(++number) + ": ";
    if (ended) return where + "nothing may follow \"end\"";
    if (number == 1) {
      if (line != kHead) return where + "expected \"" + std::string(kHead) + "\"";
    } else if (number == 2) {
      if (line != expected_aid) return where + "expected \"" + expected_aid + "\"";
    } else if (line == "end") {
      ended = true;
    } else {
      const size_t space = line.find(' ');
      const auto tid = decimal(line.substr(0, space), 256);
      const auto ts =
          space == std::string_view::npos ? std::nullopt
                                          : decimal(line.substr(space + 1), kTimestampLimit);
      if (!tid || !ts) {
        return where +
               "expected \"TID TIMESTAMP\" (a template id from 0 to 255 and milliseconds below "
               "2^48) or \"end\"";
      }
      // The >= refuses duplicates as well: after tid 7, both 7 and 3 are errors.
      if (!times.empty() && times.entries().back().first >= *tid) {
        return where + "template " + std::to_string(*tid) + " is out of ascending order";
      }
      times.set(static_cast<uint8_t>(*tid), *ts);
    }
  }
  if (!ended) return "it has no \"end\" line (cut short)";
  return {};
}

}  // namespace

const uint64_t* LastApplied::Times::find(uint8_t tid) const {
  for (const auto& [t, ts] : entries_) {
    if (t == tid) return &ts;
  }
  return nullptr;
}

void LastApplied::Times::set(uint8_t tid, uint64_t ts) {
  // Keeps entries_ sorted, as the file needs: with tids 2 and 7 held, setting 5 inserts before 7,
  // and setting 7 replaces its timestamp. A pointer from find() must not be kept across an
  // insertion.
  auto at = entries_.begin();
  while (at != entries_.end() && at->first < tid) ++at;
  if (at != entries_.end() && at->first == tid) {
    at->second = ts;
  } else {
    entries_.insert(at, {tid, ts});
  }
}

LastApplied::~LastApplied() {
  // Without this, timestamps recorded with save_now false since the last save would be lost.
  flush();
}

std::string LastApplied::path_of(const std::string& root, uint32_t aid) {
  return agent_file_stem(root, aid) + ".applied";
}

LastApplied::Agent& LastApplied::agent(uint32_t aid) {
  // The file is loaded only on creation. The returned reference holds until the next insertion
  // into agents_, since a flat_hash_map may move its elements when it grows.
  auto [it, created] = agents_.try_emplace(aid);
  if (created) load(aid, it->second);
  return it->second;
}

void LastApplied::load(uint32_t aid, Agent& a) {
  a.problem.clear();
  a.times.clear();
  if (root_.empty()) return;
  const std::string path = path_of(root_, aid);
  bool missing = false;
  std::string error;
  std::optional<std::string> text;
  const int dir = open_directory_below(root_, agent_directory_below(aid), /*create=*/false);
  if (dir >= 0) {
    text = read_state_file_at(dir, std::to_string(aid) + ".applied", kMaxFileSize, &missing, path,
                              error);
    ::close(dir);
  } else if (errno == ENOENT) {
    missing = true;
  } else {
    error = "cannot reach " + path + ": " + std::strerror(errno) +
            " (a directory below the registry root that is a symbolic link is not followed)";
  }
  // No file yet is an ordinary new agent: empty times and no problem.
  if (missing) return;
  if (!text) {
    a.problem = error;
    return;
  }
  if (std::string why = parse(*text, aid, a.times); !why.empty()) {
    // parse() may have stored lines before the bad one; none of them may be used.
    a.times.clear();
    a.problem = path + " is damaged (" + why +
                "): the agent's frames are refused until it is repaired or removed (removing it "
                "forgets when the agent's frames were last applied)";
  }
}

LastApplied::Lookup LastApplied::last(uint32_t aid, uint8_t tid, uint64_t* ts,
                                      std::string* problem) {
  auto it = agents_.find(aid);
  if (it == agents_.end()) {
    // An agent is kept only once it has a record: frames of unknown agents (which the library
    // refuses) cost no memory.
    Agent fresh;
    load(aid, fresh);
    if (fresh.times.empty() && fresh.problem.empty()) return Lookup::kNone;
    it = agents_.emplace(aid, std::move(fresh)).first;
  }
  Agent& a = it->second;
  if (!a.problem.empty()) load(aid, a);  // it may have been repaired or removed meanwhile
  if (!a.problem.empty()) {
    *problem = a.problem;
    return Lookup::kUnreadable;
  }
  const uint64_t* found = a.times.find(tid);
  if (found == nullptr) return Lookup::kNone;
  *ts = *found;
  return Lookup::kFound;
}

void LastApplied::applied(uint32_t aid, uint8_t tid, uint64_t ts, bool save_now) {
  Agent& a = agent(aid);
  // Recording nothing keeps dirty false, so no save replaces the unusable file with a record that
  // lacks its contents.
  if (!a.problem.empty()) return;
  a.times.set(tid, ts);
  a.dirty = true;
  if (save_now) save(aid, a);
}

void LastApplied::save(uint32_t aid, Agent& a) {
  a.dirty = false;
  if (root_.empty()) return;
  std::string text(kHead);
  text += "\naid " + std::to_string(aid) + "\n";
  for (const auto& [tid, ts] : a.times.entries()) {
    text += std::to_string(tid) + " " + std::to_string(ts) + "\n";
  }
  text += "end\n";
  const std::string path = path_of(root_, aid);
  std::string error;
  const int dir = open_directory_below(root_, agent_directory_below(aid), /*create=*/true);
  bool saved = false;
  if (dir >= 0) {
    saved = replace_file_at(dir, std::to_string(aid) + ".applied", text, path, error);
    ::close(dir);
  } else {
    error = "cannot write " + path + ": " + std::strerror(errno) +
            " (a directory below the registry root that is a symbolic link is not followed)";
  }
  // warned stays set, so a disk that keeps failing yields one message per agent, not one per
  // frame.
  if (!saved && !a.warned) {
    a.warned = true;
    warnings_.push_back(error + " (agent " + std::to_string(aid) +
                        "'s last applied frames are kept in memory only)");
  }
}

void LastApplied::flush() {
  for (auto& [aid, a] : agents_) {
    if (a.dirty) save(aid, a);
  }
}

std::vector<std::string> LastApplied::take_warnings() {
  return std::exchange(warnings_, {});
}

}  // namespace vextil
