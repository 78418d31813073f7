// The text of the vector file: JSON with two-space indentation, one member per line, strings
// escaped the same way everywhere ('"' and '\' with a backslash, line feed and tab as \n and
// \t, other bytes below 0x20 as \u00xx, every other byte as it is), bytes as lowercase hex.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire_vectors {

void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);
std::string hex(std::string_view bytes);

// An object whose members keep the order in which they are added; values are JSON texts.
class Object {
 public:
  Object& add(std::string key, std::string json_value) {
    members_.emplace_back(std::move(key), std::move(json_value));
    return *this;
  }
  Object& add_string(std::string key, std::string_view text) {
    return add(std::move(key), json_string(text));
  }
  // Written one member per line, members indented by `indent` + 2 spaces.
  std::string render(size_t indent) const;
  // Written on one line, without spaces.
  std::string render_inline() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// An array of JSON texts, one element per line.
std::string render_array(const std::vector<std::string>& elements, size_t indent);

}  // namespace wire_vectors
