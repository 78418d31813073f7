// CodeTable: the map from a name (status word or unit name) to its short code. Keys are stored
// with the ASCII letters A-Z lower-cased and every other byte kept; look-ups lower-case the text
// the same way, so they are ASCII-case-insensitive. Codes are kept exactly as given.
// Immutable once built, so concurrent look-ups need no lock. A look-up never allocates; names of
// up to 16 bytes, the usual case, are compared as two folded words held in the slot itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/line_writer.h"

namespace qv::compress {

class CodeTable {
 public:
  // Adds name -> code; a later insert of the same lower-cased name replaces the code.
  void insert(std::string_view name, std::string_view code);

  // The code of text (compared after lower-casing A-Z), or null when the table has none.
  const std::string* find(std::string_view text) const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;  // lower-cased name
    std::string code;
  };
  // A name of up to 16 bytes is its two folded, zero-padded words; a longer one is its hash in
  // w0 and 0 in w1, and is compared with the entry's key.
  struct Slot {
    uint64_t w0 = 0, w1 = 0;
    uint32_t len = 0;
    uint32_t entry = kEmpty;
  };
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  // The slot holding text's entry, or the empty slot where it would go.
  size_t probe(std::string_view text) const;
  void grow();

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // open addressing, power-of-two size, at most half full
};

// Appends the code of text when the table has one, else text itself as given.
void map_code(const CodeTable& table, std::string_view text, LineWriter& out);

}  // namespace qv::compress
