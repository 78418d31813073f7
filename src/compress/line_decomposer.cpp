#include "compress/line_decomposer.h"

#include <cstring>
#include <limits>

#include "codec/byte_search.h"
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
  out.slots.resize(0);  // keeps any spilled capacity for the next line

  // Upper bound of the signature: the head, ".{TS}|", and per piece at most the piece plus 4
  // (a sensor piece of k bytes becomes at most k + 3; a constant piece k + 1).
  std::string& sig = out.signature;
  const std::string_view rest_all = text.substr(bar + 1);
  const size_t bound = dot + 6 + rest_all.size() + 4 * (rest_all.size() / 2 + 1);
  if (sig.size() < bound) sig.resize(bound);
  char* w = sig.data();
  auto put = [&w](std::string_view s) {
    if (!s.empty()) std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  put(header.substr(0, dot));
  put(".{TS}|");

  const char* p = rest_all.data();
  const char* const end = p + rest_all.size();
  while (p < end) {
    const std::string_view rest(p, static_cast<size_t>(end - p));
    const std::string_view piece = rest.substr(0, codec::find_byte(rest, '|'));
    p += piece.size() < rest.size() ? piece.size() + 1 : piece.size();
    if (piece.empty()) continue;
    const size_t gt = codec::find_byte(piece, '>');
    const size_t colon = gt == std::string_view::npos ? gt : piece.rfind(':');
    if (colon != std::string_view::npos && colon > gt) {
      // Built in place: a view made on the stack and copied would be stored in two halves and
      // read back whole, which stalls the store forwarding.
      out.slots.emplace_back(piece.data() + gt + 1, colon - gt - 1);
      out.slots.emplace_back(piece.data() + colon + 1, piece.size() - colon - 1);
      put(piece.substr(0, gt));
      put(">\x01:\x01|");
    } else {
      put(piece);
      *w++ = '|';
    }
  }
  sig.resize(static_cast<size_t>(w - sig.data()));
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
