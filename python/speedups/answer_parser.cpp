#include "answer_parser.h"

#include <cstdint>
#include <cstring>

namespace vextil_speedups {
namespace {

// Keys and short values repeat from answer to answer ("s1_v", "k", "degC"): ASCII texts of up
// to 16 bytes are kept in a direct-mapped table and shared (str objects are immutable). The
// table lives as long as the process and is used with the interpreter lock held.
struct CachedText {
  uint64_t word[2];
  size_t size;
  PyObject* text;
};
constexpr int kCacheBits = 10;
constexpr size_t kCachedMax = 16;
CachedText text_cache[size_t{1} << kCacheBits];

PyObject* new_ascii_text(const char* s, size_t n) {
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (o != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(o), s, n);
  return o;
}

// s[0, n) is ASCII; at least `room` bytes from s are readable.
PyObject* ascii_text(const char* s, size_t n, size_t room) {
  if (n > kCachedMax) return new_ascii_text(s, n);
  uint64_t w[2] = {0, 0};
  if (room >= 16) {
    std::memcpy(w, s, 16);
    if (n < 8) {
      w[0] &= (uint64_t{1} << (8 * n)) - 1;
      w[1] = 0;
    } else if (n < 16) {
      w[1] &= (uint64_t{1} << (8 * (n - 8))) - 1;
    }
  } else {
    std::memcpy(w, s, n);
  }
  const uint64_t h = (w[0] * 0x9E3779B97F4A7C15u) ^ (w[1] * 0xC2B2AE3D27D4EB4Fu) ^ n;
  CachedText& slot = text_cache[(h ^ (h >> 29)) >> (64 - kCacheBits)];
  if (slot.text != nullptr && slot.size == n && slot.word[0] == w[0] && slot.word[1] == w[1]) {
    return Py_NewRef(slot.text);
  }
  PyObject* o = new_ascii_text(s, n);
  if (o == nullptr) return nullptr;
  Py_XSETREF(slot.text, Py_NewRef(o));
  slot.word[0] = w[0];
  slot.word[1] = w[1];
  slot.size = n;
  return o;
}

// Numbers repeat too: a HEART frame's values are the last ones, and the timestamp stands twice
// in each answer. Floats (by their bits) and integers are shared through direct-mapped tables
// like the texts.
struct CachedNumber {
  uint64_t bits;
  PyObject* number;
};
constexpr int kNumberCacheBits = 11;
CachedNumber float_cache[size_t{1} << kNumberCacheBits];
CachedNumber int_cache[size_t{1} << kNumberCacheBits];

PyObject* shared_number(CachedNumber* cache, uint64_t bits, PyObject* (*make)(uint64_t)) {
  const uint64_t h = bits * 0x9E3779B97F4A7C15u;
  CachedNumber& slot = cache[h >> (64 - kNumberCacheBits)];
  if (slot.number != nullptr && slot.bits == bits) return Py_NewRef(slot.number);
  PyObject* o = make(bits);
  if (o == nullptr) return nullptr;
  Py_XSETREF(slot.number, Py_NewRef(o));
  slot.bits = bits;
  return o;
}

PyObject* float_number(double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return shared_number(float_cache, bits, [](uint64_t b) {
    double v = 0;
    std::memcpy(&v, &b, sizeof v);
    return PyFloat_FromDouble(v);
  });
}

PyObject* int_number(int64_t v) {
  if (v >= -5 && v <= 256) return PyLong_FromLongLong(v);  // the interpreter's own
  return shared_number(int_cache, static_cast<uint64_t>(v), [](uint64_t b) {
    return PyLong_FromLongLong(static_cast<int64_t>(b));
  });
}

// Per byte of a word, the high bit set where the byte is c (exact for the lowest such byte).
uint64_t bytes_equal(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (0x0101010101010101u * c);
  return (x - 0x0101010101010101u) & ~x & 0x8080808080808080u;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

class Parser {
 public:
  Parser(const char* text, size_t size) : p_(text), end_(text + size) {}

  // The top-level object, or nullptr (giving way, no exception left).
  PyObject* top() {
    PyObject* o = (p_ < end_ && *p_ == '{') ? object(0) : nullptr;
    if (o != nullptr && p_ != end_) Py_CLEAR(o);
    if (o == nullptr) PyErr_Clear();
    return o;
  }

 private:
  static constexpr int kMaxDepth = 4;

  PyObject* value(int depth) {
    if (p_ >= end_) return nullptr;
    switch (*p_) {
      case '"': return string();
      case '{': return depth < kMaxDepth ? object(depth + 1) : nullptr;
      case 't': return literal("true", Py_True);
      case 'f': return literal("false", Py_False);
      case 'n': return literal("null", Py_None);
      default: return number();
    }
  }

  PyObject* literal(const char* word, PyObject* v) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return nullptr;
    p_ += n;
    return Py_NewRef(v);
  }

  // A string without escapes or control characters; its bytes must be UTF-8.
  PyObject* string() {
    const char* const start = ++p_;
    bool ascii = true;
    // Eight bytes at a time up to the first quote, backslash, control or non-ASCII byte.
    while (end_ - p_ >= 8) {
      uint64_t w = 0;
      std::memcpy(&w, p_, 8);
      const uint64_t stop = bytes_equal(w, '"') | bytes_equal(w, '\\') |
                            ((w - 0x2020202020202020u) & ~w & 0x8080808080808080u) |
                            (w & 0x8080808080808080u);
      if (stop != 0) {
        p_ += __builtin_ctzll(stop) / 8;
        break;
      }
      p_ += 8;
    }
    for (; p_ < end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return nullptr;
      ascii &= c < 0x80;
    }
    if (p_ >= end_) return nullptr;
    const size_t n = static_cast<size_t>(p_ - start);
    ++p_;
    if (ascii) return ascii_text(start, n, static_cast<size_t>(end_ - start));
    return PyUnicode_DecodeUTF8(start, static_cast<Py_ssize_t>(n), "strict");
  }

  // A JSON number: an int without fraction and exponent, else a float.
  PyObject* number() {
    const char* const start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return nullptr;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return nullptr;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    const char* exponent_at = nullptr;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      exponent_at = p_;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return nullptr;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    const size_t n = static_cast<size_t>(p_ - start);
    if (!integer && exponent_at == nullptr) {
      // A decimal fraction whose digits form an integer below 2**53 is that integer divided by
      // an exactly representable power of ten: one correctly rounded division, the value
      // strtod gives.
      uint64_t m = 0;
      int digits = 0, fraction = 0;
      bool after_point = false;
      for (const char* q = start + (*start == '-'); q < p_; ++q) {
        if (*q == '.') {
          after_point = true;
          continue;
        }
        m = m * 10 + static_cast<uint64_t>(*q - '0');
        digits += m != 0;
        fraction += after_point;
      }
      if (digits <= 15 && fraction <= 22) {
        const double d = static_cast<double>(m) / kPowersOfTen[fraction];
        return float_number(*start == '-' ? -d : d);
      }
    }
    if (integer && n <= 18) {
      int64_t v = 0;
      for (const char* q = start + (*start == '-'); q < p_; ++q) v = v * 10 + (*q - '0');
      return int_number(*start == '-' ? -v : v);
    }
    char buf[64];
    if (n >= sizeof buf) return nullptr;
    std::memcpy(buf, start, n);
    buf[n] = '\0';
    if (integer) return PyLong_FromString(buf, nullptr, 10);
    char* stop = nullptr;
    const double d = PyOS_string_to_double(buf, &stop, nullptr);
    if (stop != buf + n) return nullptr;
    return float_number(d);
  }

  PyObject* object(int depth) {
    ++p_;  // '{'
    // Sized for the members the rest of the text can hold at about 12 bytes each (a nested
    // object, the packet meta, has 7), so that the dict does not grow while it is filled.
    PyObject* dict = _PyDict_NewPresized(depth == 0 ? (end_ - p_) / 12 : 8);
    if (dict == nullptr) return nullptr;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return dict;
    }
    while (true) {
      if (p_ >= end_ || *p_ != '"') break;
      PyObject* key = string();
      if (key == nullptr) break;
      if (p_ >= end_ || *p_ != ':') {
        Py_DECREF(key);
        break;
      }
      ++p_;
      PyObject* v = value(depth);
      if (v == nullptr) {
        Py_DECREF(key);
        break;
      }
      const int set = PyDict_SetItem(dict, key, v);
      Py_DECREF(key);
      Py_DECREF(v);
      if (set != 0 || p_ >= end_) break;
      if (*p_ == '}') {
        ++p_;
        return dict;
      }
      if (*p_ != ',') break;
      ++p_;
    }
    Py_DECREF(dict);
    return nullptr;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

PyObject* parse_answer(const char* text, size_t size) { return Parser(text, size).top(); }

}  // namespace vextil_speedups
