// The number texts of compact text: reading values scaled and rounded to Base62 integers, plain
// numbers inside unit texts, and the 8-character timestamp token. Each encode_* appends to out.
#pragma once

#include <cstdint>

#include "compress/line_writer.h"

namespace qv::compress {

// x * scale rounded to an integer: nearest, with fractions between 0.499999999999 and
// 0.500000000001 (both included) rounded half to even; saturated to the int64 range; 0 for a
// product that is not finite.
int64_t round_scaled(double x, uint64_t scale);

// The Base62 text form of n: "0", or an optional "-" and the digits of |n| without leading
// zeros (the codec's form, written faster).
void append_base62(int64_t n, LineWriter& out);

// The longest Base62 text form: a sign and 11 digits.
inline constexpr size_t kMaxBase62Text = 12;

// Writes the Base62 text form of n at `at`, which has room for kBase62Room bytes (some past the
// text are overwritten); returns the end of the text.
inline constexpr size_t kBase62Room = 16;
char* put_base62(int64_t n, char* at);

// The value text of x (encode_value) written as put_base62 writes.
char* put_value_text(double x, uint64_t scale, char* at);

// The value text of a reading: the Base62 form of round_scaled(x, scale).
void encode_value(double x, uint64_t scale, LineWriter& out);

// A number inside a unit text: a whole number (|w| >= 1, within 1e-12 of its truncation) is
// written unscaled as the Base62 form of trunc(w), saturated to the int64 range; any other
// number as encode_value(w, scale).
void encode_number(double w, uint64_t scale, LineWriter& out);

// The timestamp as milliseconds: t below 1e11 is multiplied by 1000 when seconds_to_ms is set;
// then truncated toward zero and saturated to uint64 (negative and NaN give 0).
uint64_t timestamp_millis(double t, bool seconds_to_ms);

// The low 48 bits of timestamp_millis(t), most significant byte first, as unpadded URL-safe
// Base64: always 8 characters.
void encode_timestamp_token(double t, bool seconds_to_ms, LineWriter& out);

// The token of a timestamp already in milliseconds, into out[0..8).
void put_timestamp_token(uint64_t millis, char* out);

}  // namespace qv::compress
