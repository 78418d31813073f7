/* Loads the library at run time with RTLD_NOW, as a host without an interpreter would, and calls
 * a few functions of its interface through dlsym. RTLD_NOW binds every symbol the library needs
 * at once, so an interpreter symbol left for the loader would fail the dlopen itself. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int32_t (*version_fn)(char*, size_t);
typedef uint16_t (*crc16_fn)(const uint8_t*, size_t, uint16_t, uint16_t);
typedef int32_t (*b62_encode_fn)(int64_t, char*, size_t);
typedef int64_t (*b62_decode_fn)(const char*, int32_t*);

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <path of the shared library>\n", argv[0]);
    return 2;
  }
  if (dlsym(RTLD_DEFAULT, "Py_Initialize") != NULL) {
    fprintf(stderr, "an interpreter is present in this process\n");
    return 1;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  version_fn version = (version_fn)dlsym(lib, "qv_vextil_version");
  crc16_fn crc16 = (crc16_fn)dlsym(lib, "qv_crc16_ccitt");
  b62_encode_fn b62_encode = (b62_encode_fn)dlsym(lib, "qv_b62_encode_i64");
  b62_decode_fn b62_decode = (b62_decode_fn)dlsym(lib, "qv_b62_decode_i64");
  if (!version || !crc16 || !b62_encode || !b62_decode || !dlsym(lib, "PyInit_quorvantelix_vextil")) {
    fprintf(stderr, "missing symbol\n");
    return 1;
  }
  char text[32];
  if (version(text, sizeof text) != 1 || strcmp(text, "quorvantelix_vextil/1.2.0") != 0) {
    fprintf(stderr, "version call failed\n");
    return 1;
  }
  const uint8_t check[] = "123456789";
  if (crc16(check, 9, 0x1021, 0xFFFF) != 0x29B1) {
    fprintf(stderr, "crc call failed\n");
    return 1;
  }
  char b62[16];
  int32_t ok = 0;
  if (b62_encode(INT64_MIN, b62, sizeof b62) != 1 || strcmp(b62, "-aZl8N0y58M8") != 0 ||
      b62_decode(b62, &ok) != INT64_MIN || ok != 1) {
    fprintf(stderr, "base62 calls failed\n");
    return 1;
  }
  if (dlsym(RTLD_DEFAULT, "Py_Initialize") != NULL) {
    fprintf(stderr, "loading the library brought an interpreter in\n");
    return 1;
  }
  dlclose(lib);
  printf("c host (dlopen): %s\n", text);
  return 0;
}
