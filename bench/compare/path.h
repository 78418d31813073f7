// Path: one way of sending or receiving the workload's readings, as bench/compare times it.
// A pass is prepare() (not timed: a fresh context, state or directory, inputs that name it)
// followed by run() (timed: every reading once). check() runs one pass on its own fresh state
// and compares what came out, reading by reading, with what went in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace compare {

class Workload;

enum class Direction { kSend, kReceive };

class Path {
 public:
  Path(std::string id, std::string title, Direction direction, bool library)
      : id_(std::move(id)), title_(std::move(title)), direction_(direction), library_(library) {}
  virtual ~Path() = default;
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  const std::string& id() const { return id_; }        // short name for --paths
  const std::string& title() const { return title_; }  // the table's row
  Direction direction() const { return direction_; }
  bool library() const { return library_; }  // a path through this library (allocations shown)

  // Makes the next run() a pass of its own. Not timed.
  virtual void prepare() {}
  // Handles every reading once. false when a call failed (the pass does not count then).
  virtual bool run() = 0;
  // One pass on fresh state, every output compared with the readings; false with the first
  // difference in *problem.
  virtual bool check(std::string& problem) = 0;

  // Bytes that travel per pass: what a sending path produced, what a receiving path read.
  virtual uint64_t wire_bytes() const = 0;
  // Calls into the library per pass (allocations are reported per call).
  virtual uint64_t calls() const = 0;

 private:
  std::string id_, title_;
  Direction direction_;
  bool library_;
};

using Paths = std::vector<std::unique_ptr<Path>>;

// The library's paths, in the order the table shows them. Sending with a root writes its
// registry files under temp_dir (one directory per pass).
void add_library_send_paths(const Workload& w, const std::string& temp_dir, Paths& out);
void add_library_receive_paths(const Workload& w, Paths& out);

// The rivals' messages and dictionaries (trained on the first tenth of the readings), made
// once and shared by the rival paths; nullptr with a message on failure.
struct RivalData;
std::shared_ptr<RivalData> make_rival_data(const Workload& w, size_t dictionary_size,
                                           std::string& error);
// The size of the trained dictionary of the MessagePack maps or of the JSON lines.
size_t rival_dictionary_size(const RivalData& d, bool json);
// The rival paths of one direction; they keep a reference to d.
void add_rival_paths(const std::shared_ptr<RivalData>& d, Direction direction, Paths& out);

}  // namespace compare
