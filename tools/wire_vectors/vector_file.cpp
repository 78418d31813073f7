/*
 * Builds JSON text by joining strings from the inside out: nested values are rendered first, then
 * placed unchanged into the enclosing object or array. Only keys and text passed through
 * append_json_string are escaped, so member values and array elements must already be valid JSON.
 */
#include "vector_file.h"

#include <cstdio>

namespace wire_vectors {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative, pass the test below 0x20
    // and be escaped.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (b < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(b));
      out.append(esc);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // High half first: 0xc3 gives c, then 3.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Object::render(size_t indent) const {
  if (members_.empty()) return "{}";
  const std::string pad(indent + 2, ' ');
  std::string out = "{\n";
  for (size_t i = 0; i < members_.size(); ++i) {
    out += pad;
    append_json_string(out, members_[i].first);
    out += ": ";
    out += members_[i].second;
    out += i + 1 < members_.size() ? ",\n" : "\n";
  }
  // The opening brace has no padding because it follows a key; an object nested in one rendered at
  // 0 takes indent 2, putting its members at 4 and this brace at 2.
  out += std::string(indent, ' ') + "}";
  return out;
}

std::string Object::render_inline() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, members_[i].first);
    out.push_back(':');
    out += members_[i].second;
  }
  out.push_back('}');
  return out;
}

std::string render_array(const std::vector<std::string>& elements, size_t indent) {
  if (elements.empty()) return "[]";
  const std::string pad(indent + 2, ' ');
  std::string out = "[\n";
  for (size_t i = 0; i < elements.size(); ++i) {
    out += pad + elements[i];
    // JSON allows no comma after the last element.
    out += i + 1 < elements.size() ? ",\n" : "\n";
  }
  out += std::string(indent, ' ') + "]";
  return out;
}

}  // namespace wire_vectors
