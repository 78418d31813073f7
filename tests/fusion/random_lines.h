// Deterministic random compact text lines of one agent for round-trip tests. Every line is
// canonical (no agent prefix, no empty piece, each piece closed by "|"), so it equals the line
// rebuilt from its signature, token and slots. Lines reuse a few shapes; each new line of a
// shape repeats or changes some of that shape's values, now and then in slots above 127, with
// values over 255 bytes, or holding the byte 0x01.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace qv::testing {

class RandomLines {
 public:
  RandomLines(uint32_t seed, int shapes) : rng_(seed) {
    for (int s = 0; s < shapes; ++s) shapes_.push_back(make_shape(s));
  }

  std::string next() {
    Shape& shape = shapes_[pick(shapes_.size())];
    const int mode = static_cast<int>(pick(10));
    for (std::string& v : shape.values) {
      if (mode < 3) break;                        // 30%: same values
      if (pick(100) < (mode == 9 ? 60 : 8)) v = value(v.size() > 300 ? 0 : 1);
    }
    std::string line = shape.head + "." + token() + "|";
    size_t slot = 0;
    for (const Piece& p : shape.pieces) {
      if (p.sensor) {
        line += p.text + ">" + shape.values[slot] + ":" + shape.values[slot + 1] + "|";
        slot += 2;
      } else {
        line += p.text + "|";
      }
    }
    return line;
  }

 private:
  struct Piece {
    bool sensor;
    std::string text;
  };
  struct Shape {
    std::string head;
    std::vector<Piece> pieces;
    std::vector<std::string> values;  // two per sensor piece
  };

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Slot text without "|", ";" or ":" (":" would move the split of a sensor piece).
  std::string value(int allow_long) {
    static const char kChars[] = "abcXYZ0189.,-_>\x01";
    size_t len = pick(7);
    if (allow_long != 0 && pick(40) == 0) len = 250 + pick(12);  // around the 255-byte limit
    std::string v;
    for (size_t i = 0; i < len; ++i) v.push_back(kChars[pick(sizeof kChars - 1)]);
    return v;
  }

  std::string token() {
    static const char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string t;
    for (int i = 0; i < 8; ++i) t.push_back(kB64[pick(64)]);
    // Keep the last character's low bits zero so the token is 6 whole bytes.
    t[7] = kB64[pick(16) * 4];
    return t;
  }

  Shape make_shape(int index) {
    Shape s;
    s.head = "dev" + std::to_string(index) + ".S" + std::to_string(pick(3));
    // Mostly small shapes; some without sensors, some of more than 128 slots.
    const size_t kinds = pick(10);
    const size_t sensors = kinds == 0 ? 0 : kinds == 1 ? 64 + pick(8) : 1 + pick(12);
    for (size_t i = 0; i < sensors; ++i) {
      s.pieces.push_back({true, "s" + std::to_string(i)});
      if (pick(6) == 0) s.pieces.push_back({false, pick(2) ? "&c" + std::to_string(i) : "#k"});
      s.values.push_back(value(0));
      s.values.push_back(value(1));
    }
    if (sensors == 0) s.pieces.push_back({false, "@only"});
    return s;
  }

  std::mt19937 rng_;
  std::vector<Shape> shapes_;
};

}  // namespace qv::testing
