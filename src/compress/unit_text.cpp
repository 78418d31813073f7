#include "compress/unit_text.h"

#include <cmath>
#include <cstring>

#include "codec/unicode_space.h"
#include "compress/number_prefix.h"
#include "compress/value_text.h"
#include "compress/word_ops.h"

namespace qv::compress {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first at most limit bytes of text, moved back to a character boundary.
std::string_view cut_at_boundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t k = limit;
  while (k > 0 && is_continuation(text[k])) --k;
  return text.substr(0, k);
}

struct SiPrefix {
  std::string_view name;
  double factor;
};
constexpr SiPrefix kPrefixes[] = {{"G", 1e9}, {"M", 1e6}, {"k", 1e3}, {"da", 10}};
constexpr double kWholeTolerance = 1e-12;

// True when text cannot begin a number, which settles the usual units ("degC") at once.
bool cannot_start_number(char c) {
  switch (c) {
    case '+': case '-': case '.': case 'i': case 'I': case 'n': case 'N':
      return false;
    default:
      return c < '0' || c > '9';
  }
}

void encode_piece(const CodeTable& codes, uint64_t scale, std::string_view piece,
                  LineWriter& out) {
  piece = codec::trim_unicode_space(piece);
  if (piece.empty()) return;

  size_t b_len = piece.size();
  while (b_len > 0 && piece[b_len - 1] >= '0' && piece[b_len - 1] <= '9') --b_len;
  const std::string_view base = piece.substr(0, b_len);
  const std::string_view exponent = piece.substr(b_len);

  const size_t p = base.empty() || cannot_start_number(base[0]) ? 0 : number_prefix_length(base);
  if (p == 0) {
    map_code(codes, base, out);  // also the all-digits piece: the code of the empty name
    out.append(exponent);
    return;
  }
  double number = number_value(base.substr(0, p));
  if (p == base.size()) {
    encode_number(number, scale, out);
    out.append(exponent);
    return;
  }

  std::string_view symbol = cut_at_boundary(base.substr(p), kMaxSymbolBytes);
  char prefixed[kMaxSymbolBytes];
  for (const SiPrefix& si : kPrefixes) {
    if (!(number >= si.factor)) continue;
    const double q = number / si.factor;
    if (!(std::fabs(q - std::round(q)) <= kWholeTolerance)) continue;
    const std::string_view tail = cut_at_boundary(symbol, kMaxSymbolBytes - si.name.size());
    std::memcpy(prefixed, si.name.data(), si.name.size());
    std::memcpy(prefixed + si.name.size(), tail.data(), tail.size());
    symbol = std::string_view(prefixed, si.name.size() + tail.size());
    number = q;
    break;
  }
  encode_number(number, scale, out);
  out.put(',');
  map_code(codes, symbol, out);
  out.append(exponent);
}

// True when text holds no "/": eight bytes at a time, short texts in one word.
bool has_no_slash(std::string_view text) {
  using detail::kHighs;
  using detail::kOnes;
  const auto no_slash_in = [](uint64_t w) {
    const uint64_t x = w ^ (kOnes * '/');  // zero bytes where w had "/"
    return ((x - kOnes) & ~x & kHighs) == 0;
  };
  const char* p = text.data();
  const size_t n = text.size();
  if (n < 8) return no_slash_in(detail::padded_word(p, n));  // the padding bytes are not "/"
  for (size_t i = 0; i + 8 <= n; i += 8) {
    if (!no_slash_in(detail::load<uint64_t>(p + i))) return false;
  }
  return no_slash_in(detail::load<uint64_t>(p + n - 8));
}

// A unit that is one symbol with nothing to trim, no leading number and no trailing digit:
// first and last bytes are ASCII but neither white space nor digits, the first cannot start a
// number, and there is no "/". Its text is simply its code.
bool is_plain_symbol(std::string_view unit) {
  const unsigned char first = static_cast<unsigned char>(unit.front());
  const unsigned char last = static_cast<unsigned char>(unit.back());
  const auto plain_end = [](unsigned char c) {
    return c > 0x20 && c < 0x80 && !(c >= '0' && c <= '9');
  };
  return plain_end(first) && plain_end(last) && cannot_start_number(static_cast<char>(first)) &&
         has_no_slash(unit);
}

}  // namespace

void encode_unit(const CodeTable& unit_codes, uint64_t scale, std::string_view unit,
                 LineWriter& out) {
  if (unit.empty() || unit == "unknown") {
    out.put('Z');
    return;
  }
  if (is_plain_symbol(unit)) {
    map_code(unit_codes, unit, out);
    return;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = unit.find('/', start);
    encode_piece(unit_codes, scale, unit.substr(start, slash - start), out);
    if (slash == std::string_view::npos) break;
    out.put('/');
    start = slash + 1;
  }
}

}  // namespace qv::compress
