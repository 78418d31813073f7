// FactShape: the part of a Fact's line that the Fact's texts alone decide. Two Facts whose bytes
// are equal outside their 8-byte numbers (timestamp and sensor values) have the same shape:
// their lines differ only in the timestamp token and the value texts, which stand in the same
// order between the same bytes. A shape keeps one Fact's line with those places marked, and
// the line's decomposition when the token and every value text are whole items of it (the
// usual case; ids or codes that hold separators can break it), so that a later Fact of the same
// shape gets its line, signature and value slots from its numbers alone.
// FactShapeCache remembers the shapes of recent Facts, per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "compress/compressor.h"
#include "compress/fact_text.h"
#include "compress/line_decomposer.h"
#include "compress/sensor_text_cache.h"
#include "compress/signature_hash.h"

namespace qv::compress {

// A Fact's numbers as its line writes them.
struct FactNumbers {
  uint64_t millis = 0;  // timestamp_millis(timestamp); the token holds its low 48 bits
  char token[8] = {};
  std::string texts;           // the value texts, back to back
  std::vector<uint32_t> ends;  // where value text i ends in texts

  std::string_view value_text(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(texts).substr(begin, ends[i] - begin);
  }
};

class FactShape {
 public:
  // Takes the shape of fact: its line by compress_fact (with texts as the sensor text cache),
  // marked, and decomposed (into scratch, which is left unspecified). false when compress_fact
  // rejects fact; the shape then matches no Fact.
  bool build(const Compressor& c, std::string_view fact, SensorTextCache* texts,
             DecomposedLine& scratch);

  // True when fact has this shape under compressor c. A shape taken with a compressor built
  // by hand (serial 0) matches nothing.
  bool matches(const Compressor& c, std::string_view fact) const;

  // Room for a caller to keep something it learnt from lines of this shape (the batch call
  // keeps where the encoder found their Template): a trivially copyable value of at most
  // kNoteBytes, all zero bytes whenever the shape is taken anew.
  static constexpr size_t kNoteBytes = 48;
  template <typename T>
  T note() const {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kNoteBytes);
    T v;
    std::memcpy(&v, note_, sizeof v);
    return v;
  }
  template <typename T>
  void set_note(const T& v) const {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kNoteBytes);
    std::memcpy(note_, &v, sizeof v);
  }

  size_t value_count() const { return marks_.values.size(); }
  size_t line_size() const { return line_.size(); }

  // The numbers of fact, which has this shape (the one it was built from, or a match).
  void read_numbers(const Compressor& c, std::string_view fact, FactNumbers& out) const;

  // The line of the Fact of this shape with these numbers, into out (replacing its content):
  // byte for byte what compress_fact writes.
  void write_line(const FactNumbers& numbers, std::string& out) const;

  // True when the decomposition of the line keeps the token and each value text whole, as the
  // token and as the second slot of its sensor; then every line of this shape decomposes alike
  // (token and value texts hold no separator), into signature(), and slots that are, for sensor
  // i, status_slot(i) and value text i.
  bool decomposes_in_place() const { return in_place_; }
  std::string_view signature() const { return signature_; }
  HashedSignature hashed_signature() const { return {signature_, signature_hash_}; }
  std::string_view status_slot(size_t i) const {
    return std::string_view(line_).substr(status_slots_[i].first, status_slots_[i].second);
  }

 private:
  void take_text_mask();

  mutable unsigned char note_[kNoteBytes] = {};
  uint64_t serial_ = 0;  // the compressor's; 0 when the shape matches nothing
  std::string fact_;
  // Per 8-byte word of fact_ (the last one overlapping its predecessor when the size is not a
  // multiple of 8), the bytes a Fact of this shape must repeat, all but its numbers: bit i set
  // when byte i of the word is such a byte.
  std::vector<uint8_t> text_bits_;
  std::string line_;
  LineMarks marks_;
  bool in_place_ = false;
  std::string signature_;
  size_t signature_hash_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> status_slots_;  // offset and size in line_
};

// Shapes of recent Facts: 256 sets chosen by the device id, of four shapes each, the least
// recently used one giving way. Only Facts of at most kMaxFactBytes whose lines take at most
// kMaxLineBytes are kept, so the cache holds at most about 3 MB; others get a shape that is not
// kept. Not shared between threads.
class FactShapeCache {
 public:
  static constexpr size_t kMaxFactBytes = 512;
  static constexpr size_t kMaxLineBytes = 1024;

  // The shape of fact under c: a kept one that matches, or one taken now. Null when
  // compress_fact rejects fact. Valid until the next call.
  const FactShape* shape_of(const Compressor& c, std::string_view fact);

  // Numbers of the cache's user, kept here so that their buffers are reused.
  FactNumbers& numbers() { return numbers_; }

 private:
  static constexpr size_t kSets = 256;
  static constexpr size_t kWays = 4;
  struct Way {
    uint64_t key = 0;
    uint64_t last_use = 0;
    std::unique_ptr<FactShape> shape;
  };

  std::vector<Way> ways_;  // kSets * kWays, made on first use
  // Where shapes are taken; the shape of a Fact that is not kept.
  std::unique_ptr<FactShape> spare_ = std::make_unique<FactShape>();
  SensorTextCache texts_;
  DecomposedLine scratch_;
  FactNumbers numbers_;
  uint64_t clock_ = 0;
};

// The cache of the calling thread, shared by the calls that compress Facts.
FactShapeCache& thread_shape_cache();

// compress_fact through the cache: the same result, the same line.
bool compress_fact_shaped(const Compressor& c, std::string_view fact, std::string& out,
                          FactShapeCache& cache);

}  // namespace qv::compress
