/*
 * Wraps the library's C interface for the vector tool and builds frames by hand. Inputs are packed
 * into byte strings of big-endian integers and strings with a length in front; call_out() fetches
 * the outputs. Compressor owns the library handle that Sender puts into each batch, while Receiver
 * sends a JSON request with the frame in Base64. A refused call ends the process with status 2, so
 * the callers need no error path.
 */
#include "peer_calls.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvantelix_vextil.h"
#include "vector_file.h"

namespace wire_vectors {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wire_vectors: %s\n", what);
  std::exit(2);
}

// Highest byte first: 0x01020304 becomes 01 02 03 04. The cast keeps the low 8 bits of each
// shifted value.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void put_u64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void put_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    // This length marks a missing string, which keeps it apart from an empty one with length 0.
    put_u32(out, 0xFFFFFFFFu);
  }
}

void put_f64(std::string& out, std::string_view text) {
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy. The
  // bits of the double are then sent unchanged, as an integer.
  const double v = std::strtod(std::string(text).c_str(), nullptr);
  put_u64(out, std::bit_cast<uint64_t>(v));
}

// The record has no field names, so the order of these calls is the format. The sensor count tells
// where the list ends and the optional fields begin.
std::string fact_record(const Reading& r) {
  std::string f;
  put_string(f, r.device);
  put_string(f, r.status);
  put_f64(f, r.timestamp);
  put_u32(f, static_cast<uint32_t>(r.sensors.size()));
  for (const SensorReading& s : r.sensors) {
    put_string(f, s.id);
    put_string(f, s.status);
    put_f64(f, s.value);
    put_string(f, s.unit);
  }
  put_optional(f, r.geohash);
  put_optional(f, r.url);
  put_optional(f, r.msg);
  return f;
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Runs a call of the output convention with a buffer large enough for every vector.
template <typename Call>
std::string call_out(Call call) {
  std::string out(1 << 20, '\0');
  const int32_t n = call(reinterpret_cast<uint8_t*>(out.data()), out.size());
  // Zero and negative results both become an empty string, which each caller here treats as a
  // failure.
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// The caller must make sure that four bytes exist from at on. The cast to uint8_t keeps bytes from
// 80 up from being sign-extended.
uint32_t read_u32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Each group of 3 bytes forms 24 bits and gives four 6-bit indexes; missing bytes count as zero
// bits. The single byte "M" (4D) gives the indexes 19 and 16, so "TQ==" with padding and "TQ"
// without.
std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t w = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (i + 1 < in.size()) w |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    if (i + 2 < in.size()) w |= static_cast<uint8_t>(in[i + 2]);
    out.push_back(alphabet[w >> 18]);
    out.push_back(alphabet[(w >> 12) & 63]);
    if (i + 1 < in.size()) {
      out.push_back(alphabet[(w >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (i + 2 < in.size()) {
      out.push_back(alphabet[w & 63]);
    } else if (pad) {
      out.push_back('=');
    }
  }
  return out;
}

}  // namespace

std::string base64(std::string_view bytes_in) {
  return encode64(bytes_in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                  true);
}

std::string base64url(std::string_view bytes_in) {
  return encode64(bytes_in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                  false);
}

Compressor::Compressor(const Config& config) {
  std::string blob;
  put_u32(blob, config.precision);
  blob.push_back(config.seconds_to_ms ? 1 : 0);
  put_u32(blob, static_cast<uint32_t>(config.units.size()));
  for (const auto& [name, code] : config.units) {
    put_string(blob, name);
    put_string(blob, code);
  }
  put_u32(blob, static_cast<uint32_t>(config.statuses.size()));
  for (const auto& [word, code] : config.statuses) {
    put_string(blob, word);
    put_string(blob, code);
  }
  handle_ = qv_compressor_create_v1(bytes(blob), blob.size());
  if (handle_ == 0) fail("the library refused the compressor configuration");
}

// Sender::send() passes this handle in every batch, so no send may follow.
Compressor::~Compressor() { qv_compressor_free_v1(handle_); }

std::string Compressor::line(const Reading& r) const {
  const std::string fact = fact_record(r);
  std::string line = call_out([&](uint8_t* out, size_t cap) {
    return qv_compress_fact_v1(handle_, bytes(fact), fact.size(), out, cap);
  });
  if (line.empty()) fail("the library refused a reading");
  return line;
}

std::string Sender::send(uint32_t aid, bool force_full, const Reading& r) const {
  const std::string fact = fact_record(r);
  std::string in;
  put_u64(in, compressor_.handle());
  put_u64(in, context_);
  // The batch holds a single entry, which is why the output must announce one as well.
  put_u32(in, 1);
  put_string(in, root_);
  put_u32(in, aid);
  in.push_back(force_full ? 1 : 0);
  put_string(in, fact);
  const std::string out = call_out(
      [&](uint8_t* o, size_t cap) { return qv_pipeline_batch_v1(bytes(in), in.size(), o, cap); });
  // The output is a count, a length and the frame: a 16-byte frame makes 24 bytes. Length 0 passes
  // the check and returns an empty string, meaning that there is no frame for this reading.
  if (out.size() < 8 || read_u32(out, 0) != 1 || read_u32(out, 4) != out.size() - 8) {
    fail("the batch call's output is not one entry");
  }
  return out.substr(8);
}

std::string Receiver::receive(std::string_view frame) const {
  std::string request =
      "{\"ctx_id\":" + std::to_string(context_) + ",\"packet_b64\":\"" + base64(frame) + "\"";
  if (!root_.empty()) {
    request += ",\"registry_root\":";
    // A path may hold quotes or backslashes and needs escaping; the Base64 text above does not.
    append_json_string(request, root_);
  }
  request += "}";
  return decompress_request(request);
}

std::string decompress_request(std::string_view request) {
  std::string answer = call_out([&](uint8_t* out, size_t cap) {
    return qv_fusion_decompress_json_v1(bytes(request), request.size(), out, cap);
  });
  if (answer.empty()) fail("the receiving call failed");
  return answer;
}

std::string build_frame(uint8_t command, const std::vector<uint32_t>& addresses, uint8_t tid,
                        uint64_t timestamp, std::string_view body) {
  std::string f;
  f.push_back(static_cast<char>(command));
  f.push_back(static_cast<char>(addresses.size()));
  for (const uint32_t a : addresses) put_u32(f, a);
  f.push_back(static_cast<char>(tid));
  // Writes the low 48 bits of the timestamp, highest byte first.
  for (int shift = 40; shift >= 0; shift -= 8) f.push_back(static_cast<char>(timestamp >> shift));
  f.append(body);
  // The CRC-8 covers only the body. The two zero bytes after it are room for the CRC-16, which
  // with_crc16() writes over them.
  f.push_back(static_cast<char>(qv_crc8(bytes(body), body.size(), 0x07, 0x00)));
  f.append(2, '\0');
  return with_crc16(std::move(f));
}

std::string with_crc16(std::string frame) {
  // The CRC-16 covers everything but its own last two bytes, so the frame must have at least two;
  // with fewer, n would wrap around.
  const size_t n = frame.size() - 2;
  const uint16_t crc = qv_crc16_ccitt(bytes(frame), n, 0x1021, 0xFFFF);
  frame[n] = static_cast<char>(crc >> 8);
  frame[n + 1] = static_cast<char>(crc & 0xFF);
  return frame;
}

}  // namespace wire_vectors
