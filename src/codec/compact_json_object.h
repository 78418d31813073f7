// CompactJsonObject: a JSON object built member by member and written compactly, with its
// members in ascending byte order of their keys (unsigned, a key that is a prefix of another
// first), whatever order they were added in. Each member is rendered as text when it is added,
// so nothing is borrowed; cleared and refilled, the object reuses its memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::codec {

class CompactJsonObject {
 public:
  CompactJsonObject() = default;
  CompactJsonObject(const CompactJsonObject&) = delete;
  CompactJsonObject& operator=(const CompactJsonObject&) = delete;

  // Removes every member; the memory stays for the next fill.
  void clear();
  bool empty() const { return members_.empty(); }

  // Keys must be distinct within one object. Keys and values are copied.
  void add_string(std::string_view key, std::string_view value);
  void add_string(std::string_view key, std::string_view head, std::string_view tail);  // head+tail
  void add_uint(std::string_view key, uint64_t value);
  void add_double(std::string_view key, double value);  // finite values only
  void add_bool(std::string_view key, bool value);
  // Adds the nested object as it is now; putting its members in order changes it.
  void add_object(std::string_view key, CompactJsonObject& value);

  // For writers that render several members at once. reserve_run() returns room for `bound`
  // bytes, where the caller writes ',' '"' key '"' ':' value for each member, keys ascending
  // and escaped, values valid JSON; add_run() then records them as one unit ordered by its
  // first key: no member added on its own may sort between the run's first and last keys. A run
  // that ends where it starts adds nothing.
  char* reserve_run(size_t bound);
  void add_run(std::string_view first_key, char* end);

  // Appends the object's JSON text to out ("{}" when it has no members).
  void append_to(std::string& out);

 private:
  struct Member {
    uint64_t order;    // the key's first 8 bytes, big-endian, zero-padded
    size_t begin;      // text_[begin, end) is ',' '"' key '"' ':' value
    size_t end;
    size_t key_begin;  // the raw key: in text_ when key_in_text, else in escaped_keys_
    size_t key_size;
    bool key_in_text;
  };

  // Appends a member for the caller to fill; then count_if_out_of_order() notes whether its key
  // sorts below the one before it.
  Member& new_member();
  void count_if_out_of_order();
  // Reserves room for one more member of at most `bound` bytes; returns where it goes.
  char* reserve(size_t bound);
  // Writes ',' key ':' at dst and records the member; the caller writes the value and calls
  // finish_member with its end.
  char* begin_member(std::string_view key, size_t value_bound);
  void finish_member(char* end);
  std::string_view raw_key(const Member& m) const;
  bool key_less(const Member& a, const Member& b) const;
  // Sorts members_ when a member was added out of order; true when the text is in order.
  bool put_in_order();
  size_t text_size() const;  // of the whole object, braces included
  char* write(char* dst);

  std::unique_ptr<char[]> text_;
  size_t text_size_ = 0;
  size_t text_capacity_ = 0;
  std::vector<Member> members_;
  std::string escaped_keys_;  // raw first keys of runs, and keys whose JSON text is escaped
  size_t out_of_order_ = 0;   // members added with a key below the one added before them
  bool sorted_apart_ = false;  // members_ was sorted: its order differs from the text's
};

}  // namespace qv::codec
