/* The library in a few calls: one compact line sent twice through the JSON sending call (a
 * FULL frame, then a HEART frame, since nothing changed), and both frames received back as
 * JSON by a receiver with a context of its own. The README quotes the loop of main(). */
#include <stdio.h>
#include <string.h>

#include "quorvantelix_vextil.h"

/* Standard Base64 with padding, the form in which the receiving call's request holds a frame. */
static size_t base64(const uint8_t* in, size_t n, char* out) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t w = (uint32_t)in[i] << 16;
    if (i + 1 < n) w |= (uint32_t)in[i + 1] << 8;
    if (i + 2 < n) w |= in[i + 2];
    out[o++] = a[w >> 18];
    out[o++] = a[(w >> 12) & 63];
    out[o++] = i + 1 < n ? a[(w >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? a[w & 63] : '=';
  }
  return o;
}

int main(void) {
  const char* send = "{\"ctx_id\":1,\"raw_input\":\"7;ws-0001.1.AY33T4QA|t>k.C:iZq|rh>k.%:3oIw|\"}";
  for (int i = 0; i < 2; ++i) {
    uint8_t frame[512], json[1024];
    char request[1024];
    int32_t n = qv_fusion_run_json_v1((const uint8_t*)send, strlen(send), frame, sizeof frame);
    if (n <= 0) return 1;
    size_t m = (size_t)sprintf(request, "{\"ctx_id\":2,\"packet_b64\":\"");
    m += base64(frame, (size_t)n, request + m);
    m += (size_t)sprintf(request + m, "\"}");
    int32_t k = qv_fusion_decompress_json_v1((const uint8_t*)request, m, json, sizeof json);
    if (k <= 0) return 1;
    printf("%s frame of %d bytes -> %.*s\n", frame[0] == 63 ? "FULL" : "HEART", n, (int)k, json);
  }
  return 0;
}
