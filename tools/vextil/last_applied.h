// LastApplied: per agent and template, the timestamp of the last frame a receiver applied, so
// that a frame older than it (a replayed or reordered frame) can be refused before the library
// applies it: a DIFF or HEART would be decoded against values newer than the frame, and a FULL
// would put the template's values back behind frames already applied, against which the
// sender's next DIFF would then be decoded.
//
// With a registry root each agent's record lives beside its registry file, in
// ROOT/DD/DD/AID.applied, a text file replaced whole on every save (state_file.h):
//   vextil last applied 1
//   aid AID
//   TID TIMESTAMP            one line per template: tid 0 to 255 ascending, milliseconds < 2^48
//   end
// Any other content is refused with a message naming the file and the line; the agent's frames
// are then refused until the file is repaired or removed. Without a root it lives in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace vextil {

class LastApplied {
 public:
  explicit LastApplied(std::string root) : root_(std::move(root)) {}
  ~LastApplied();
  LastApplied(const LastApplied&) = delete;
  LastApplied& operator=(const LastApplied&) = delete;

  enum class Lookup { kNone, kFound, kUnreadable };
  // The timestamp of the last frame applied for (aid, tid) in *ts (kFound), none yet (kNone),
  // or kUnreadable with the reason in *problem when the agent's file cannot be used.
  Lookup last(uint32_t aid, uint8_t tid, uint64_t* ts, std::string* problem);

  // Records that a frame of (aid, tid) with timestamp ts was applied. save: write the agent's
  // file now (after a frame that changed values); otherwise it is written by the next save of
  // the agent or by flush().
  void applied(uint32_t aid, uint8_t tid, uint64_t ts, bool save);

  // Writes every agent changed since its last save.
  void flush();

  // Without a root the records live in memory only.
  bool in_memory() const { return root_.empty(); }

  // Messages about files that could not be written, each agent's once; cleared by the call.
  std::vector<std::string> take_warnings();

  // The file of an agent under root.
  static std::string path_of(const std::string& root, uint32_t aid);

 private:
  // (tid, timestamp) by ascending tid: an agent has few templates, and a frame looks its one
  // up in a short run of bytes instead of a tree.
  class Times {
   public:
    const uint64_t* find(uint8_t tid) const;
    void set(uint8_t tid, uint64_t ts);
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    const std::vector<std::pair<uint8_t, uint64_t>>& entries() const { return entries_; }

   private:
    std::vector<std::pair<uint8_t, uint64_t>> entries_;
  };
  struct Agent {
    Times times;
    std::string problem;  // non-empty: the file could not be used
    bool dirty = false;
    bool warned = false;
  };
  Agent& agent(uint32_t aid);
  void load(uint32_t aid, Agent& a);
  void save(uint32_t aid, Agent& a);

  std::string root_;
  absl::flat_hash_map<uint32_t, Agent> agents_;
  std::vector<std::string> warnings_;
};

}  // namespace vextil
