#include "compress/code_table.h"

#include <string>

#include "absl/strings/string_view.h"

namespace qv::compress {

void ascii_lower_into(std::string_view text, char* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

void CodeTable::insert(std::string_view name, std::string_view code) {
  std::string key(name.size(), '\0');
  ascii_lower_into(name, key.data());
  codes_.insert_or_assign(std::move(key), std::string(code));
}

const std::string* CodeTable::find(std::string_view text) const {
  if (codes_.empty()) return nullptr;
  constexpr size_t kInline = 64;  // status words and unit names are short; longer keys allocate
  char small[kInline];
  std::string large;
  char* key = small;
  if (text.size() > kInline) {
    large.resize(text.size());
    key = large.data();
  }
  ascii_lower_into(text, key);
  const auto it = codes_.find(absl::string_view(key, text.size()));
  return it == codes_.end() ? nullptr : &it->second;
}

void map_code(const CodeTable& table, std::string_view text, std::string& out) {
  const std::string* code = table.find(text);
  if (code != nullptr) {
    out.append(*code);
  } else {
    out.append(text);
  }
}

}  // namespace qv::compress
