/* A program built against an installed quorvantelix_vextil: sends one compact line (a FULL
 * frame) and receives it back as JSON. Prints the version and the receiver's answer. */
#include <stdio.h>
#include <string.h>

#include "quorvantelix_vextil.h"

int main(void) {
  char version[32];
  if (qv_vextil_version(version, sizeof version) != 1) return 1;
  const char* send = "{\"raw_input\":\"7;ws-0001.1.AY33T4QA|t>k.C:iZq|\"}";
  uint8_t frame[256];
  const int32_t n = qv_fusion_run_json_v1((const uint8_t*)send, strlen(send), frame, sizeof frame);
  if (n <= 0 || frame[0] != 63) return 1;
  /* The receiving call takes the frame in Base64 inside its JSON request. */
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char request[512];
  size_t m = (size_t)sprintf(request, "{\"ctx_id\":2,\"packet_b64\":\"");
  for (int32_t i = 0; i < n; i += 3) {
    uint32_t w = (uint32_t)frame[i] << 16;
    if (i + 1 < n) w |= (uint32_t)frame[i + 1] << 8;
    if (i + 2 < n) w |= frame[i + 2];
    request[m++] = b64[w >> 18];
    request[m++] = b64[(w >> 12) & 63];
    request[m++] = i + 1 < n ? b64[(w >> 6) & 63] : '=';
    request[m++] = i + 2 < n ? b64[w & 63] : '=';
  }
  m += (size_t)sprintf(request + m, "\"}");
  uint8_t answer[512];
  const int32_t k = qv_fusion_decompress_json_v1((const uint8_t*)request, m, answer, sizeof answer);
  if (k <= 0) return 1;
  printf("%s %.*s\n", version, (int)k, (const char*)answer);
  return 0;
}
