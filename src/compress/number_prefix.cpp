#include "compress/number_prefix.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace qv::compress {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }

// True when text holds word (lower-case ASCII) at position at, in any letter case.
bool has_word_at(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// For a number (by the grammar, with a non-zero digit) whose value lies outside the double
// range: true when it is too large, false when too small. Compares the decimal exponent of its
// leading non-zero digit with 0; out-of-range values have exponents beyond +308 or -324.
bool beyond_largest(std::string_view num) {
  size_t i = 0;
  int64_t lead = 0;  // decimal exponent of the first non-zero digit, before the explicit exponent
  bool seen_nonzero = false, after_point = false;
  int64_t int_digits_from_lead = 0, zeros_after_point = 0;
  for (; i < num.size() && (is_digit(num[i]) || num[i] == '.'); ++i) {
    if (num[i] == '.') {
      after_point = true;
      continue;
    }
    if (!seen_nonzero && num[i] != '0') seen_nonzero = true;
    if (!after_point) {
      if (seen_nonzero) ++int_digits_from_lead;
    } else if (!seen_nonzero) {
      ++zeros_after_point;
    }
  }
  lead = int_digits_from_lead > 0 ? int_digits_from_lead - 1 : -(zeros_after_point + 1);
  int64_t exponent = 0;
  if (i < num.size()) {  // "e", an optional sign, digits
    ++i;
    bool negative = false;
    if (i < num.size() && is_sign(num[i])) negative = num[i++] == '-';
    constexpr int64_t kClamp = int64_t{1} << 40;  // far past any double exponent
    for (; i < num.size(); ++i) {
      if (exponent < kClamp) exponent = exponent * 10 + (num[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

}  // namespace

size_t number_prefix_length(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  if (i < n && is_sign(text[i])) ++i;
  if (has_word_at(text, i, "infinity")) return i + 8;
  if (has_word_at(text, i, "inf") || has_word_at(text, i, "nan")) return i + 3;

  size_t digits = 0;
  bool point = false;
  for (; i < n; ++i) {
    if (is_digit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return 0;

  size_t k = i;
  if (k < n && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < n && is_sign(text[k])) ++k;
    const size_t exponent_start = k;
    while (k < n && is_digit(text[k])) ++k;
    if (k > exponent_start) return k;
  }
  return i;
}

double number_value(std::string_view number) {
  std::string_view body = number;
  bool negative = false;
  if (!body.empty() && is_sign(body.front())) {
    negative = body.front() == '-';
    body.remove_prefix(1);  // the sign is applied below: std::from_chars takes no "+"
  }
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v,
                                 std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    v = beyond_largest(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc()) {
    v = 0.0;  // not a number by the grammar; callers pass only numbers
  }
  return negative ? -v : v;
}

}  // namespace qv::compress
