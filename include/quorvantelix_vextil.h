/*
 * quorvantelix_vextil.h : the C interface of the quorvantelix_vextil library.
 *
 * The library compresses sensor readings into short text lines, carries those lines as small
 * binary frames by template fusion (FULL, then DIFF or HEART), rebuilds them on the receiving
 * side and answers JSON. The same shared library is also the CPython 3.11 extension module
 * `quorvantelix_vextil`; the C interface below never needs an interpreter.
 *
 * Conventions, stated once:
 *  1. Inputs are pointer + length pairs. They are only borrowed for the call, never modified,
 *     never kept, and need not be NUL-terminated (only qv_b62_decode_i64 reads a C string).
 *  2. A NULL input pointer, a zero input length or a zero handle makes a call return its failure
 *     value at once, before it does anything. The reserved calls and qv_standardize_json_v1
 *     never read their input and are exempt.
 *  3. Output buffers belong to the caller. Calls that produce a byte string follow one rule, the
 *     output convention:
 *       - the whole result is built, and every effect of the call (registry updates, state
 *         changes, files written) has happened, before the output buffer is looked at;
 *       - a result of n bytes with n <= capacity (and a non-NULL output) is copied without a
 *         terminating NUL, and n is returned; bytes past n are left untouched;
 *       - otherwise nothing is written and -n is returned: pass NULL to learn the size;
 *       - 0 always means failure (a result over 2147483647 bytes is a failure too).
 *     A state-changing call repeated after a negative result performs its effects again, so
 *     give such calls a buffer that is large enough the first time.
 *  4. Handles are unsigned 64-bit numbers; 0 is never a handle. Objects behind handles stay
 *     valid until freed, and freeing one while another thread uses it is safe.
 *  5. Any thread may call any function at any time. The library starts no threads, needs no
 *     initialisation call and reads no environment variable or configuration file.
 *  6. Nothing is thrown or unwound into the caller. An internal fault (memory that cannot be
 *     obtained, a broken invariant) is reported on stderr and ends the process with abort();
 *     no input leads there.
 *
 * Where to start: a sender calls qv_compressor_create_v1 once, then qv_pipeline_batch_v1 (or
 * qv_compress_fact_v1 and qv_fusion_run_json_v1 per line); a receiver calls
 * qv_fusion_decompress_json_v1 per frame. Hosts that keep link state themselves use the
 * qv_fusion_state_* calls.
 */
#ifndef QUORVANTELIX_VEXTIL_H
#define QUORVANTELIX_VEXTIL_H

#include <stddef.h>
#include <stdint.h>

#if defined(QV_BUILDING_LIBRARY)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*======================================================================================
 *  Version, placeholders and reserved calls
 *====================================================================================*/

/* qv_vextil_version() :
 *   Writes the version text "quorvantelix_vextil/1.2.0" and a terminating NUL (26 bytes).
 *   out, cap : caller's buffer; at least 26 bytes are needed.
 *   @return : 1 when written (not the length); 0 when out is NULL or cap < 26, nothing written. */
QV_API int32_t qv_vextil_version(char* out, size_t cap);

/* qv_standardize_json_v1() :
 *   Placeholder: ignores its input and answers the two bytes "{}".
 *   @return : 2 when written; -2 when out is NULL or cap < 2. */
QV_API int32_t qv_standardize_json_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);

/* Reserved calls : not implemented in this version. Each ignores its input (which may be NULL)
 * and answers a fixed JSON object {"ok":false,"error":"<name>_not_implemented"} by the output
 * convention, for example -61 / 61 bytes for qv_transporter_send_v1. */
QV_API int32_t qv_handshake_negotiate_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
QV_API int32_t qv_node_dispatch_json_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
QV_API int32_t qv_node_ensure_id_json_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
QV_API int32_t qv_node_transmit_json_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
QV_API int32_t qv_transporter_listen_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);
QV_API int32_t qv_transporter_send_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);

/*======================================================================================
 *  Codecs
 *====================================================================================*/

/* qv_b62_encode_i64() :
 *   Writes value in base 62 (alphabet 0-9, a-z, A-Z; "-" for negatives; "0" for zero) and a NUL.
 *   out, cap : caller's buffer; at most 13 bytes are ever needed.
 *   @return : 1 when written (find the length with strlen); 0 when out is NULL, cap < 2 or the
 *             text and its NUL do not fit; nothing is written then. */
QV_API int32_t qv_b62_encode_i64(int64_t value, char* out, size_t cap);

/* qv_b62_decode_i64() :
 *   Reads a base-62 text (optional leading "-", then digits of the alphabet above).
 *   text : NUL-terminated. ok : may be NULL; set to 1 on success, 0 on failure.
 *   @return : the value (digits beyond the 64-bit range wrap modulo 2^64); 0 with *ok = 0 for
 *             NULL or empty text, "-" alone, or any character outside the alphabet. */
QV_API int64_t qv_b62_decode_i64(const char* text, int32_t* ok);

/* qv_crc8() :
 *   MSB-first CRC-8 with the given polynomial and initial value, no reflection, no final XOR.
 *   Packet frames use polynomial 0x07, initial 0x00 over the body.
 *   @return : the CRC; the initial value when data is NULL or len is 0. */
QV_API uint8_t qv_crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init);

/* qv_crc16_ccitt_pub() / qv_crc16_ccitt() :
 *   MSB-first CRC-16, no reflection, no final XOR; two names of one function. Frame trailers use
 *   polynomial 0x1021, initial 0xFFFF ("123456789" gives 0x29B1).
 *   @return : the CRC; the initial value when data is NULL or len is 0. */
QV_API uint16_t qv_crc16_ccitt_pub(const uint8_t* data, size_t len, uint16_t poly, uint16_t init);
QV_API uint16_t qv_crc16_ccitt(const uint8_t* data, size_t len, uint16_t poly, uint16_t init);

/* Command bytes. Data commands: FULL 63, HEART 127, DIFF 170; their secure forms are one more
 * (64, 128, 171). Every other byte is a non-data command and passes through unchanged.
 *   qv_cmd_is_data()        : 1 for the six data commands, else 0.
 *   qv_cmd_normalize_data() : the plain form of a secure data command, else the byte itself.
 *   qv_cmd_secure_variant() : the secure form of a plain data command, else the byte itself. */
QV_API int32_t qv_cmd_is_data(uint8_t cmd);
QV_API uint8_t qv_cmd_normalize_data(uint8_t cmd);
QV_API uint8_t qv_cmd_secure_variant(uint8_t cmd);

/* qv_parse_header_min() :
 *   Reads the header of one received frame without decoding its body.
 *   frame, len : the frame bytes (command, address count r, r addresses, tid, 48-bit timestamp,
 *                body, CRC-8 of the body, CRC-16 trailer); read only.
 *   out, slots : caller's array of at least 9 slots, filled with: command, its plain form,
 *                secure flag, r, offset of the tid (2 + 4r), last address (0 when r is 0), tid,
 *                timestamp, trailer check (1 when the CRC-16 matches).
 *   @return : 1 when the nine slots were written; 0 when a pointer is NULL, slots < 9, len < 5
 *             or len < 12 + 4r (out untouched). A bad trailer is not a failure: see slot 8. */
QV_API int32_t qv_parse_header_min(const uint8_t* frame, size_t len, uint64_t* out, size_t slots);

/* qv_xor_payload() :
 *   dst[i] = src[i] ^ key[(m + i) % key_len] ^ m with m = offset & 31; applying it twice with the
 *   same key and offset gives the source back. dst may equal src (other overlaps unsupported).
 *   Does nothing when src or dst is NULL or len is 0; copies src when key is NULL or key_len is 0. */
QV_API void qv_xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len,
                           uint8_t offset, uint8_t* dst);

/* qv_derive_session_key() :
 *   Writes the 32-byte SHA-256 digest of the decimal digits of a * b (product modulo 2^64) to out.
 *   Does nothing when out is NULL. */
QV_API void qv_derive_session_key(uint64_t a, uint64_t b, uint8_t* out);

/*======================================================================================
 *  Compact text and fact compression
 *====================================================================================*/

/* qv_auto_decompose_input() :
 *   Splits a compact text line into its timestamp token, template signature and value slots.
 *   in, len : the line, valid UTF-8; an optional "agent;" prefix is skipped.
 *   @return : output convention; the result is the DecomposedLine record (big-endian):
 *             u32 T, u32 S, u32 V, T token bytes, S signature bytes, then V times u32 L and L bytes.
 *             0 for bad input, invalid UTF-8, no "|" after the prefix, or a header without ".". */
QV_API int32_t qv_auto_decompose_input(const uint8_t* in, size_t len, uint8_t* out, size_t cap);

/* qv_compressor_create_v1() :
 *   Builds an immutable compressor from a CompressorConfig blob and registers it under a new
 *   handle. The blob (integers unsigned big-endian; a string is a u32 length and that many bytes
 *   of valid UTF-8):
 *     u32 precision (0..18, decimal places kept) | u8 seconds_to_ms (non-zero: timestamps below
 *     1e11 are seconds) | u32 U | U x (unit name, code) | u32 S | S x (status word, code)
 *   Names are matched ignoring the case of A-Z only; of two names equal in that sense the later
 *   one's code wins. The blob must end right after the last status entry (13 bytes at least).
 *   cfg, len : the blob; read only, not kept.
 *   @return : the new handle (1, 2, ... in the order of successful calls; never reused), or 0
 *             when cfg is NULL, len is 0 or the blob is rejected: shorter than its fields, a
 *             precision above 18, a string that runs past the end or is not UTF-8, trailing
 *             bytes. A rejected blob consumes no handle. */
QV_API uint64_t qv_compressor_create_v1(const uint8_t* cfg, size_t len);

/* qv_compressor_free_v1() :
 *   Releases a compressor handle. Calls already running with the compressor finish normally.
 *   @return : 1 when the handle was released, 0 when it was unknown, already freed or 0. */
QV_API int32_t qv_compressor_free_v1(uint64_t handle);

/* qv_compress_fact_v1() :
 *   Turns a binary Fact record into one compact text line with the given compressor.
 *   The Fact (integers unsigned big-endian, strings as u32 length and valid UTF-8 bytes,
 *   optional strings as such a string or FF FF FF FF for absent):
 *     device id | device status | f64 timestamp | u32 N | N x (sensor id | sensor status |
 *     f64 value | unit) | geohash (optional) | url (optional) | msg (optional)
 *   and nothing after msg. The line: "id.status.TOKEN|" then "sensor>status.unit:value|" per
 *   reading, then "&geohash|", "#url|" and "@msg" for the optional fields present, where
 *   statuses and units are shortened by the compressor's codes, values are scaled by
 *   10^precision, rounded and written in base 62, TOKEN is the timestamp in milliseconds
 *   (low 48 bits) as 8 URL-safe Base64 characters, and url and msg are unpadded URL-safe
 *   Base64 (url without a leading "https://"). Nothing is escaped.
 *   handle : a compressor handle. fact, len : the record; read only.
 *   @return : output convention; 0 for a zero handle, an unknown or freed handle, a NULL or
 *             empty fact, or a malformed one (a length past the end, a string that is not
 *             UTF-8, a sensor count the record cannot hold, a missing optional field, bytes
 *             after msg). */
QV_API int32_t qv_compress_fact_v1(uint64_t handle, const uint8_t* fact, size_t len, uint8_t* out,
                                   size_t cap);

/*======================================================================================
 *  Template fusion over JSON
 *====================================================================================*/

/* qv_fusion_run_json_v1() :
 *   Sends one compact text line: reads a JSON request (line, agent, context id, registry root,
 *   force flag) and answers one packet frame (FULL for a new shape, then DIFF or HEART).
 *   @return : output convention; request errors come back as a small JSON error object. */
QV_API int32_t qv_fusion_run_json_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);

/* qv_fusion_relay_json_v1() : the same call as qv_fusion_run_json_v1 under a second name. */
QV_API int32_t qv_fusion_relay_json_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);

/* qv_fusion_decompress_json_v1() :
 *   Receives one frame: reads a JSON request holding the Base64 frame, context id and registry
 *   root, and answers the readings as a JSON object with "__packet_meta__".
 *   @return : output convention; request and packet errors come back as a JSON error object. */
QV_API int32_t qv_fusion_decompress_json_v1(const uint8_t* in, size_t len, uint8_t* out,
                                            size_t cap);

/* qv_pipeline_batch_v1() :
 *   Sends many facts in one call: compressor handle, context id, registry root and a list of
 *   (agent, force flag, Fact) items in; one frame per item out (a zero-length entry for an item
 *   that failed).
 *   @return : output convention; 0 for bad input. */
QV_API int32_t qv_pipeline_batch_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap);

/* qv_registry_save_v1() :
 *   Writes the registry files of `count` agents of context ctx_id under the registry root
 *   (root_len bytes at root), from what the context holds now, whether or not a call changed
 *   them: for a host that calls without a root once its agents are loaded and writes them
 *   behind (every few seconds, and all of them before it stops). A file is written as a call
 *   with the root writes it (whole, under a temporary name put in its place); a failed write
 *   is not reported. An agent the context does not hold is skipped.
 *   @return : the number of agents written, or -1 for an empty root, a root holding a zero
 *             byte, or aids NULL with a count above 0. */
QV_API int32_t qv_registry_save_v1(uint64_t ctx_id, const char* root, size_t root_len,
                                   const uint32_t* aids, size_t count);

/*======================================================================================
 *  Fusion state held by the host
 *====================================================================================*/

/* Records of these calls: integers are unsigned 32-bit big-endian, a byte string is a 4-byte
 * length followed by that many bytes, and every record must end exactly where its buffer ends
 * (a count that the remaining bytes cannot hold, a field running past the end or a trailing
 * byte makes it malformed). Apply and receive on one state share its templates; calls on one
 * state are serialised, calls on different states run in parallel. */

/* qv_fusion_state_create_v1() :
 *   Creates an empty fusion state (no templates).
 *   @return : its handle: 1000000 for the first state of the process, then one more per call;
 *             handles are never reused. */
QV_API uint64_t qv_fusion_state_create_v1(void);

/* qv_fusion_state_free_v1() :
 *   Releases the handle. Calls already running on the state finish normally; later calls with
 *   the handle fail.
 *   @return : 1 when released, 0 for 0 or a handle that is unknown or already freed. */
QV_API int32_t qv_fusion_state_free_v1(uint64_t handle);

/* qv_fusion_state_seed_v1() :
 *   Replaces one agent's templates in the state with those of a FusionSeedBlob:
 *     aid, N, then N records: tid, signature (byte string), M, M values (byte strings).
 *   A later record replaces what an earlier one set for the same signature or tid. The agent's
 *   next new template gets tid 1 after an empty blob, else the largest tid + 1 (4294967295
 *   stays 4294967295). Other agents of the state are untouched.
 *   @return : 1 when installed; 0 for bad input, an unknown handle or a malformed blob, which
 *             leave the state unchanged. */
QV_API int32_t qv_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t len);

/* qv_fusion_state_apply_v1() :
 *   Sends one decomposed line: a FusionApplyRequest
 *     aid, force_full (1 byte, non-zero forces FULL), signature (byte string), M, M values
 *   is encoded against the state into a FusionBody: command (63 FULL, 127 HEART, 170 DIFF),
 *   tid (4 bytes), flags (1 new template, 2 values stored, 4 FULL), payload length (4 bytes)
 *   and, for DIFF, the payload (change mask, then length byte and bytes per changed value).
 *   The first line of a template is always FULL; a new agent's first tid is 24.
 *   out, cap : caller's buffer; the state has changed even when it is too small.
 *   @return : output convention; 0 for bad input, an unknown handle, a malformed request, or a
 *             line that would need a DIFF naming slot 128 or above or a changed value over 255
 *             bytes (the stored values are then unchanged; send it with force_full). */
QV_API int32_t qv_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t len,
                                        uint8_t* out, size_t cap);

/* qv_fusion_state_receive_apply_v1() :
 *   Receives one HEART or DIFF body: a FusionReceiveRequest
 *     aid, command (1 byte), tid, timestamp token (byte string), body (byte string)
 *   is decoded against the state's template for (aid, tid): a DIFF first replaces the changed
 *   values, then the line is rebuilt from the template's signature with the token and values.
 *   out, cap : caller's buffer; a DIFF has been stored even when it is too small.
 *   @return : output convention (the line's bytes); 0 for bad input, an unknown handle, a
 *             malformed request, a command other than 127 and 170, a template the state does
 *             not hold, a DIFF body it cannot read (which stores nothing), or a signature
 *             without "{TS}" or with fewer 0x01 bytes than values (a DIFF read stays stored). */
QV_API int32_t qv_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in, size_t len,
                                                uint8_t* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANTELIX_VEXTIL_H */
