/* A first look at the library through its C interface: the version, a compact text line taken
 * apart, a frame header read back, the codecs. */
#include <stdio.h>
#include <string.h>

#include "quorvantelix_vextil.h"

static void print_hex(const char* label, const uint8_t* p, size_t n) {
  /* Labels are padded to 22 columns, the width of those written out in main(), so the values line
     up. */
  printf("%-22s", label);
  for (size_t i = 0; i < n; ++i) printf("%02X%s", p[i], i + 1 < n ? " " : "");
  printf("\n");
}

int main(void) {
  char version[32];
  qv_vextil_version(version, sizeof version);
  printf("library               %s\n", version);

  const char* line = "7;dev42.1.AYvP5Wn0|t1>0.C:BQ|e1>0.1,kW:D1m|";
  uint8_t rec[256];
  int32_t n = qv_auto_decompose_input((const uint8_t*)line, strlen(line), rec, sizeof rec);
  printf("line                  %s\n", line);
  if (n > 0) {
    /* The record opens with three four-byte big-endian numbers: token length, signature length and
       slot count. The low byte of each is enough here, since a record that fits the 256 bytes of
       rec cannot hold a length or count of 256. */
    uint32_t t = (uint32_t)rec[3], s = (uint32_t)rec[7], v = (uint32_t)rec[11];
    printf("timestamp token       %.*s\n", (int)t, (const char*)rec + 12);
    printf("signature             ");
    for (uint32_t i = 0; i < s; ++i) {
      uint8_t c = rec[12 + t + i];
      /* A byte of 1 in the signature stands where a value was taken out; the values themselves
         follow in the slots. */
      if (c == 1) printf("<slot>"); else putchar(c);
    }
    printf("  (%u bytes)\n", s);
    printf("value slots           %u:", v);
    size_t off = 12 + t + s;
    for (uint32_t i = 0; i < v; ++i) {
      /* Each slot is a four-byte big-endian length and then its text, so a text of three bytes
         moves off on by 7. */
      uint32_t len = ((uint32_t)rec[off] << 24) | ((uint32_t)rec[off + 1] << 16) |
                     ((uint32_t)rec[off + 2] << 8) | rec[off + 3];
      printf(" \"%.*s\"", (int)len, (const char*)rec + off + 4);
      off += 4 + len;
    }
    printf("\n");
  }

  const uint8_t frame[] = {0xAA, 0x01, 0x00, 0x00, 0x00, 0x2A, 0x18, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x64, 0x41, 0x42, 0x87, 0x9E, 0x9A};
  uint64_t h[9];
  print_hex("DIFF frame", frame, sizeof frame);
  if (qv_parse_header_min(frame, sizeof frame, h, 9) == 1) {
    printf("header                command %llu (plain %llu, secure %llu), aid %llu, tid %llu, "
           "timestamp %llu, crc16 %s\n",
           (unsigned long long)h[0], (unsigned long long)h[1], (unsigned long long)h[2],
           (unsigned long long)h[5], (unsigned long long)h[6], (unsigned long long)h[7],
           h[8] ? "ok" : "bad");
  }

  char b62[16];
  /* INT64_MIN is written as a difference because 9223372036854775808 does not fit a signed long
     long literal. */
  qv_b62_encode_i64(-9223372036854775807LL - 1, b62, sizeof b62);
  printf("base62(INT64_MIN)     %s\n", b62);
  uint8_t key[32];
  qv_derive_session_key(3, 5, key);
  print_hex("session key(3, 5)", key, 8);
  return 0;
}
