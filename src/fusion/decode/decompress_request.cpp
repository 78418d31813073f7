#include "fusion/decode/decompress_request.h"

#include <array>
#include <bit>
#include <cstring>

#include "codec/base64.h"
#include "codec/json_record.h"

namespace qv::fusion {
namespace {

enum Field { kCtxId, kPacketB64, kRegistryRoot, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kNames = {"ctx_id", "packet_b64",
                                                               "registry_root"};

// A cursor over the request text for the plain form.
class PlainText {
 public:
  explicit PlainText(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  void skip_space() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool take(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string of bytes 0x20 to 0x7E other than '"' and '\' after its opening quote; its
  // content, or nullopt at any other byte.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const char* const start = p_;
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes at a time: a lane is marked when its byte is a quote, a backslash, below
      // 0x20 or from 0x7F up; the lowest mark is the first such byte.
      constexpr uint64_t kOnes = 0x0101010101010101, kHigh = kOnes << 7;
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
        const uint64_t marks = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                (w - kOnes * 0x20) | (w + kOnes * 0x01) | w) &
                               kHigh;
        if (marks != 0) {
          p_ += std::countr_zero(marks) / 8;
          break;
        }
        p_ += 8;
      }
    }
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
      ++p_;
    }
    const char* const stop = p_;
    if (!take('"')) return std::nullopt;
    return std::string_view(start, static_cast<size_t>(stop - start));
  }

  // The text up to the next '"', after an opening quote; the cursor moves past the closing
  // one. Nothing about the bytes in between is checked.
  std::optional<std::string_view> raw_string() {
    if (!take('"')) return std::nullopt;
    const auto* stop =
        static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
    if (stop == nullptr) return std::nullopt;
    const std::string_view s(p_, static_cast<size_t>(stop - p_));
    p_ = stop + 1;
    return s;
  }

  // The member name after an opening quote, when it is one of the request's names followed
  // by its closing quote (the cursor then moves past it); kFieldCount for any other text.
  size_t known_name() {
    if (name_is<kCtxId>()) return kCtxId;
    if (name_is<kPacketB64>()) return kPacketB64;
    if (name_is<kRegistryRoot>()) return kRegistryRoot;
    return kFieldCount;
  }

  // Whether the quoted name of `field` comes next; the cursor moves past it when it does.
  template <size_t field>
  bool name_is() {
    constexpr std::string_view name = kNames[field];
    if (static_cast<size_t>(end_ - p_) < name.size() + 2 || p_[0] != '"' ||
        p_[name.size() + 1] != '"' || std::memcmp(p_ + 1, name.data(), name.size()) != 0) {
      return false;
    }
    p_ += name.size() + 2;
    return true;
  }

  // 0, or 1 to 19 digits without a leading zero (always below 2^64).
  std::optional<uint64_t> plain_uint() {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::nullopt;
    if (*p_ == '0') {
      ++p_;
      return (p_ != end_ && *p_ >= '0' && *p_ <= '9') ? std::nullopt : std::optional<uint64_t>(0);
    }
    uint64_t v = 0;
    int digits = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (++digits > 19) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(*p_ - '0');
    }
    return v;
  }

  // Stops a number from running on into a fraction or an exponent: what follows it must end
  // the value.
  bool value_ends() const {
    return p_ != end_ && (*p_ == ',' || *p_ == '}' || *p_ == ' ' || *p_ == '\n' || *p_ == '\r' ||
                          *p_ == '\t');
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<FusionDecompressReq> read_plain_decompress_request(std::string_view json,
                                                                 std::string& frame) {
  PlainText t(json);
  FusionDecompressReq req;
  std::array<bool, kFieldCount> given{};
  t.skip_space();
  if (!t.take('{')) return std::nullopt;
  do {
    t.skip_space();
    // Any other member name, escaped forms of these included, is left to the JSON reader.
    const size_t field = t.known_name();
    if (field == kFieldCount || given[field]) return std::nullopt;
    given[field] = true;
    t.skip_space();
    if (!t.take(':')) return std::nullopt;
    t.skip_space();
    if (field == kCtxId) {
      const auto v = t.plain_uint();
      if (!v || !t.value_ends()) return std::nullopt;
      req.ctx_id = *v;
    } else if (field == kPacketB64) {
      // Valid Base64 holds only plain characters, so JSON reads the same string.
      const auto s = t.raw_string();
      if (!s || !codec::base64_decode_into(*s, frame)) return std::nullopt;
      req.packet_b64 = *s;
    } else if (t.take("null")) {
      req.registry_root.reset();
    } else {
      const auto s = t.plain_string();
      if (!s) return std::nullopt;
      req.registry_root = *s;
    }
    t.skip_space();
  } while (t.take(','));
  if (!t.take('}')) return std::nullopt;
  t.skip_space();
  if (!t.at_end() || !given[kPacketB64]) return std::nullopt;
  return req;
}

std::optional<FusionDecompressReq> read_fusion_decompress_request(std::string_view json,
                                                                  codec::JsonReader& reader) {
  const auto root = codec::parse_json(json, reader);
  if (!root) return std::nullopt;
  std::array<simdjson::dom::element, kFieldCount> f;
  std::array<bool, kFieldCount> given{};
  if (!codec::read_record(*root, kNames, f, given)) return std::nullopt;

  FusionDecompressReq req;
  if (!given[kPacketB64] || f[kPacketB64].get_string().get(req.packet_b64)) return std::nullopt;
  if (given[kCtxId]) {
    const auto v = codec::json_uint(f[kCtxId]);
    if (!v) return std::nullopt;
    req.ctx_id = *v;
  }
  if (given[kRegistryRoot] && !f[kRegistryRoot].is_null()) {
    std::string_view root_text;
    if (f[kRegistryRoot].get_string().get(root_text)) return std::nullopt;
    req.registry_root = root_text;
  }
  return req;
}

}  // namespace qv::fusion
