/* Links against the library like any C host and calls a few functions of its interface. */
#include <stdio.h>
#include <string.h>

#include "quorvantelix_vextil.h"

int main(void) {
  char version[32];
  if (qv_vextil_version(version, sizeof version) != 1 ||
      strcmp(version, "quorvantelix_vextil/1.2.0") != 0) {
    fprintf(stderr, "version call failed\n");
    return 1;
  }
  const uint8_t check[] = "123456789";
  if (qv_crc16_ccitt(check, 9, 0x1021, 0xFFFF) != 0x29B1 || qv_crc8(check, 9, 0x07, 0) != 0xF4) {
    fprintf(stderr, "crc calls failed\n");
    return 1;
  }
  char b62[16];
  int32_t ok = 0;
  if (qv_b62_encode_i64(3843, b62, sizeof b62) != 1 || strcmp(b62, "ZZ") != 0 ||
      qv_b62_decode_i64("ZZ", &ok) != 3843 || ok != 1) {
    fprintf(stderr, "base62 calls failed\n");
    return 1;
  }
  printf("c host: %s\n", version);
  return 0;
}
