#include "codec/base64.h"

#include <array>
#include <cstdint>

namespace qv::codec {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> make_table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdValue = make_table(kStd);
constexpr auto kUrlValue = make_table(kUrl);

// The four characters of a group decoded by table look-ups alone: table j holds each
// character's value already shifted to its place in the group's 24 bits, and kBad for a
// character outside the alphabet, so one OR of four entries is the group or marks it bad.
constexpr uint32_t kBad = 0x80000000u;
using GroupTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr GroupTables make_group_tables(const std::array<int8_t, 256>& values) {
  GroupTables t{};
  for (size_t j = 0; j < 4; ++j) {
    for (size_t c = 0; c < 256; ++c) {
      t[j][c] = values[c] < 0 ? kBad : uint32_t(values[c]) << (18 - 6 * j);
    }
  }
  return t;
}
constexpr GroupTables kStdGroups = make_group_tables(kStdValue);
constexpr GroupTables kUrlGroups = make_group_tables(kUrlValue);

const GroupTables& group_tables(const std::array<int8_t, 256>& table) {
  return &table == &kStdValue ? kStdGroups : kUrlGroups;
}

// Writes the text of bytes at dst (room for (n + 2) / 3 * 4 characters); returns its end.
char* encode_to(std::string_view bytes, char* dst, const char* alphabet, bool pad) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    dst[3] = alphabet[v & 63];
    dst += 4;
  }
  const size_t rest = n - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    *dst++ = alphabet[v >> 18];
    *dst++ = alphabet[(v >> 12) & 63];
    if (pad) {
      *dst++ = '=';
      *dst++ = '=';
    }
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    *dst++ = alphabet[v >> 18];
    *dst++ = alphabet[(v >> 12) & 63];
    *dst++ = alphabet[(v >> 6) & 63];
    if (pad) *dst++ = '=';
  }
  return dst;
}

void encode_append(std::string_view bytes, std::string& out, const char* alphabet, bool pad) {
  const size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  const char* end = encode_to(bytes, out.data() + start, alphabet, pad);
  out.resize(static_cast<size_t>(end - out.data()));
}

// The size unpadded text of n characters decodes to; n % 4 == 1 never decodes.
constexpr size_t decoded_size(size_t n) { return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1); }

// Decodes unpadded characters (all from the alphabet) into dst, which has room for
// decoded_size(text.size()) bytes; rejects a dangling single character and non-zero leftover bits.
bool decode_unpadded(std::string_view text, const std::array<int8_t, 256>& table, uint8_t* dst) {
  const size_t n = text.size();
  if (n % 4 == 1) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const GroupTables& g = group_tables(table);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t v = g[0][p[i]] | g[1][p[i + 1]] | g[2][p[i + 2]] | g[3][p[i + 3]];
    if ((v & kBad) != 0) return false;
    dst[0] = static_cast<uint8_t>(v >> 16);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v);
    dst += 3;
  }
  const size_t rest = n - i;
  if (rest == 2) {
    const int a = table[p[i]], b = table[p[i + 1]];
    if ((a | b) < 0 || (b & 0x0F) != 0) return false;
    dst[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]];
    if ((a | b | c) < 0 || (c & 0x03) != 0) return false;
    dst[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
    dst[1] = static_cast<uint8_t>(((b & 0x0F) << 4) | (c >> 2));
  }
  return true;
}

bool decode_unpadded(std::string_view text, const std::array<int8_t, 256>& table, std::string& out) {
  if (text.size() % 4 == 1) return false;
  out.resize(decoded_size(text.size()));
  return decode_unpadded(text, table, reinterpret_cast<uint8_t*>(out.data()));
}

}  // namespace

void base64_encode_append(std::string_view bytes, std::string& out) {
  encode_append(bytes, out, kStd, true);
}
void base64url_encode_append(std::string_view bytes, std::string& out) {
  encode_append(bytes, out, kUrl, false);
}

size_t base64url_encode_to(std::string_view bytes, char* out) {
  return static_cast<size_t>(encode_to(bytes, out, kUrl, false) - out);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  base64_encode_append(bytes, out);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  base64url_encode_append(bytes, out);
  return out;
}

bool base64_decode_into(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  }
  // What precedes the padding must be pure alphabet, and its length must match the padding.
  return decode_unpadded(text.substr(0, text.size() - pad), kStdValue, out) &&
         (pad == 0 || (text.size() - pad) % 4 == 4 - pad);
}

bool base64url_decode_into(std::string_view text, std::string& out) {
  return decode_unpadded(text, kUrlValue, out);
}

void base64url_encode_six(const uint8_t* six, char* out8) {
  for (int half = 0; half < 2; ++half, six += 3, out8 += 4) {
    const uint32_t v = (uint32_t{six[0]} << 16) | (uint32_t{six[1]} << 8) | six[2];
    out8[0] = kUrl[v >> 18];
    out8[1] = kUrl[(v >> 12) & 63];
    out8[2] = kUrl[(v >> 6) & 63];
    out8[3] = kUrl[v & 63];
  }
}

bool base64url_decode_exact(std::string_view text, uint8_t* out, size_t n) {
  // Only a text of ceil(4n / 3) characters can decode to n bytes.
  if (text.size() != (4 * n + 2) / 3) return false;
  return decode_unpadded(text, kUrlValue, out);
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  if (!base64url_decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace qv::codec
