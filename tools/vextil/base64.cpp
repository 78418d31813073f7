/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters at a time through a
 * 24-bit word. Both directions rest on one alphabet: the encoder indexes it directly, the decoder
 * uses a reverse table built from it at compile time. Decoding gives either the whole result or
 * nullopt, never a part.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace vextil {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  // Characters outside the alphabet keep -1, "=" among them, so padding anywhere but at the end is
  // refused as a bad character.
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  for (; n >= 3; n -= 3, p += 3) {
    const uint32_t w = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    out.push_back(kAlphabet[w >> 18]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(kAlphabet[(w >> 6) & 63]);
    out.push_back(kAlphabet[w & 63]);
  }
  if (n == 1) {
    const uint32_t w = uint32_t{p[0]} << 16;
    out.push_back(kAlphabet[w >> 18]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out += "==";
  } else if (n == 2) {
    const uint32_t w = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
    out.push_back(kAlphabet[w >> 18]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(kAlphabet[(w >> 6) & 63]);
    out.push_back('=');
  }
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // A non-empty text has at least four characters here, so size() - 2 stays in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t w = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (last && j >= 4 - pad) {
        if (c != '=') return std::nullopt;
        w <<= 6;
        continue;
      }
      const int8_t v = kValues[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      w = (w << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(w >> 16));
    if (!last || pad < 2) out.push_back(static_cast<char>((w >> 8) & 255));
    if (!last || pad < 1) out.push_back(static_cast<char>(w & 255));
    // The bits that padding leaves over must be zero, so that each byte string has one accepted
    // spelling: "QQ==" gives w = 0x410000 and decodes to "A", while "QR==" gives 0x411000 and is
    // refused.
    if (last && pad == 2 && (w & 0xFFFF) != 0) return std::nullopt;
    if (last && pad == 1 && (w & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace vextil
