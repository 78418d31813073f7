// CodeTable: the map from a name (status word or unit name) to its short code. Keys are stored
// with the ASCII letters A-Z lower-cased and every other byte kept; look-ups lower-case the text
// the same way, so they are ASCII-case-insensitive. Codes are kept exactly as given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"

namespace qv::compress {

class CodeTable {
 public:
  // Adds name -> code; a later insert of the same lower-cased name replaces the code.
  void insert(std::string_view name, std::string_view code);

  // The code of text (compared after lower-casing A-Z), or null when the table has none.
  const std::string* find(std::string_view text) const;

  size_t size() const { return codes_.size(); }

 private:
  absl::flat_hash_map<std::string, std::string> codes_;
};

// Appends the code of text when the table has one, else text itself as given.
void map_code(const CodeTable& table, std::string_view text, std::string& out);

// Lower-cases the ASCII letters A-Z of text into out (same length); other bytes are copied.
void ascii_lower_into(std::string_view text, char* out);

}  // namespace qv::compress
