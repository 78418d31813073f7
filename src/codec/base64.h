// Base64 of RFC 4648 in the two forms the protocol uses, both read strictly:
//  - standard: alphabet with "+" and "/", padded with "=" to a multiple of 4; no white space,
//    padding present and correct, leftover low bits of the last character zero;
//  - URL-safe: alphabet with "-" and "_", no padding; a length of 1 mod 4, any "=" or other
//    character, or non-zero leftover bits are errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::codec {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// Appends to out; the append form lets hot paths reuse one buffer.
void base64_encode_append(std::string_view bytes, std::string& out);
void base64url_encode_append(std::string_view bytes, std::string& out);

// Writes the URL-safe text of bytes at out, which has room for (n + 2) / 3 * 4 characters;
// returns the number written.
size_t base64url_encode_to(std::string_view bytes, char* out);

std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Decodes into out (cleared first); false on any error, with out's content unspecified.
bool base64_decode_into(std::string_view text, std::string& out);
bool base64url_decode_into(std::string_view text, std::string& out);

// The 8 characters of unpadded URL-safe Base64 that 6 bytes (a timestamp) give.
void base64url_encode_six(const uint8_t* six, char* out8);

// Decodes unpadded URL-safe text that must give exactly n bytes into out[0..n); no allocation.
bool base64url_decode_exact(std::string_view text, uint8_t* out, size_t n);

}  // namespace qv::codec
