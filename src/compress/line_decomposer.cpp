#include "compress/line_decomposer.h"

#include <limits>

#include "codec/utf8.h"

namespace qv::compress {
namespace {

void append_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

bool fits_u32(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

bool decompose_compact_text(std::string_view text, DecomposedLine& out) {
  if (const size_t semi = text.find(';'); semi != std::string_view::npos) {
    text.remove_prefix(semi + 1);
  }
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view header = text.substr(0, bar);
  const size_t dot = header.rfind('.');
  if (dot == std::string_view::npos) return false;

  out.token = header.substr(dot + 1);
  out.slots.clear();
  std::string& sig = out.signature;
  sig.clear();
  sig.append(header.substr(0, dot));
  sig.append(".{TS}|");

  std::string_view rest = text.substr(bar + 1);
  while (!rest.empty()) {
    const size_t end = rest.find('|');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (piece.empty()) continue;
    const size_t gt = piece.find('>');
    const size_t colon = gt == std::string_view::npos ? gt : piece.rfind(':');
    if (colon != std::string_view::npos && colon > gt) {
      out.slots.push_back(piece.substr(gt + 1, colon - gt - 1));
      out.slots.push_back(piece.substr(colon + 1));
      sig.append(piece.substr(0, gt));
      sig.append(">\x01:\x01|");
    } else {
      sig.append(piece);
      sig.push_back('|');
    }
  }
  return true;
}

DecomposedLine& thread_scratch_line() {
  thread_local DecomposedLine line;
  return line;
}

std::optional<std::string> decomposed_line_bytes(std::string_view text) {
  if (!codec::is_valid_utf8(text)) return std::nullopt;
  DecomposedLine& d = thread_scratch_line();
  if (!decompose_compact_text(text, d)) return std::nullopt;
  if (!fits_u32(d.token.size()) || !fits_u32(d.signature.size()) || !fits_u32(d.slots.size())) {
    return std::nullopt;
  }
  size_t total = 12 + d.token.size() + d.signature.size();
  for (std::string_view s : d.slots) {
    if (!fits_u32(s.size())) return std::nullopt;
    total += 4 + s.size();
  }
  std::string out;
  out.reserve(total);
  append_u32(out, static_cast<uint32_t>(d.token.size()));
  append_u32(out, static_cast<uint32_t>(d.signature.size()));
  append_u32(out, static_cast<uint32_t>(d.slots.size()));
  out.append(d.token);
  out.append(d.signature);
  for (std::string_view s : d.slots) {
    append_u32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  return out;
}

}  // namespace qv::compress
