// Differential: a sequence of lines built from the input is sent by one registry (FULL, DIFF,
// HEART, a refused DIFF resent as forced FULL), framed, read back and decoded by another; every
// line the receiver yields must equal the line sent, byte for byte (the tests' round-trip
// harness with framed registries as its transport).
//
// Input, read front to back: per line one control byte (bits 0-1 pick one of four shapes, bit 2
// forces FULL), then for each of the shape's slots one byte: below 0xC0 keeps the value, otherwise
// a length byte and that many value bytes follow. A shape is defined on first use by one byte
// (its sensor count, up to 70, so slots above 127 occur) and 6 bytes of timestamp.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "fusion/round_trip.h"
#include "fuzz_helpers.h"

namespace {

constexpr uint32_t kAid = 77;

struct Shape {
  bool defined = false;
  size_t sensors = 0;
  std::string token;
  std::vector<std::string> values;

  // The line, written into a buffer reused from line to line.
  void write_line(int index, std::string& out) const {
    out.assign("dev");
    out += static_cast<char>('0' + index);
    out += ".1.";
    out += token;
    out += '|';
    char number[20];
    for (size_t s = 0; s < sensors; ++s) {
      out += 's';
      out.append(number, std::to_chars(number, number + sizeof number, s).ptr);
      out += '>';
      out += values[2 * s];
      out += ':';
      out += values[2 * s + 1];
      out += '|';
      if (s % 5 == 4) out += "&k|";
    }
    if (sensors == 0) out += "#only|";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept from input to input for its buffers. The registries are emptied when the input ends,
  // so every input starts from empty ones and frees what it made (an input that leaves more
  // allocations than it frees makes libFuzzer run it again and scan the heap for leaks).
  static qv::testing::RoundTrip<qv::testing::FramedRegistries> link(kAid);
  static std::string line;
  struct EmptyAtEnd {
    ~EmptyAtEnd() { link.transport().restart(); }
  } const empty_at_end;
  qv::fuzz::ByteInput in(data, size);
  std::array<Shape, 4> shapes;
  int lines = 0;
  while (!in.empty() && lines++ < 64) {
    const uint8_t control = in.byte();
    const int index = control & 3;
    Shape& shape = shapes[index];
    if (!shape.defined) {
      shape.defined = true;
      shape.sensors = in.byte() % 71;
      std::string ts(in.take(6));
      ts.resize(6, '\0');
      shape.token = qv::codec::base64url_encode(ts);
      shape.values.assign(2 * shape.sensors, "v");
    }
    for (size_t i = 0; i < shape.values.size(); ++i) {
      if (in.byte() < 0xC0) continue;
      shape.values[i] = qv::fuzz::clean_line_value(in.take(in.byte()), i % 2 == 1);
    }
    shape.write_line(index, line);
    QV_FUZZ_CHECK(link.send(line, (control & 4) != 0) == line);
  }
  return 0;
}
