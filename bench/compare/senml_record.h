// A reading as a SenML pack in CBOR (integer labels: bn -2, bt -3, n 0, u 1, v 2, vs 3), the
// standard a gateway would pick for sensor readings:
//   [{bn: "<device>/", bt: <seconds>, n: "status", vs: <device status>},
//    {n: <sensor id>, u: <unit>, v: <value>}, {n: "<sensor id>/status", vs: <status>}, ...,
//    {n: "geohash", vs: ...}, {n: "url", vs: ...}, {n: "msg", vs: ...}]
// u is left out for an empty unit; the last three records only when present. Times are in
// seconds (a timestamp of 1e11 or more is taken as milliseconds and divided by 1000). Whole
// numbers below 2^53 are CBOR integers, other numbers float64. Encoding writes straight into
// the caller's buffer with libcbor's encoders; decoding runs libcbor's streaming decoder into
// the reading, without building an item tree.
#pragma once

#include <cstddef>
#include <string_view>

#include "reading.h"

namespace compare {

// Writes the pack of r to out. The size written, or 0 when cap is too small.
size_t encode_senml(const vextil::Reading& r, unsigned char* out, size_t cap);

// A size that encode_senml never exceeds for r.
size_t senml_bound(const vextil::Reading& r);

// Reads one pack into r (its buffers reused). false when msg is not a pack of that layout.
bool decode_senml(std::string_view msg, vextil::Reading& r);

}  // namespace compare
