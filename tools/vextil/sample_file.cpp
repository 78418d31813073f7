/*
 * Reads the sample options and writes generated readings as one JSON object per line.
 * write_sample() fills a buffer from the generator and writes it out in large pieces;
 * write_sample_file() gives it a temporary file and renames that file once writing and closing
 * have both succeeded.
 */
#include "sample_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "progress.h"
#include "reading.h"

namespace vextil {

bool parse_sample_options(const Args& args, SampleOptions& o, std::string& error) {
  const auto readings = args.number("readings", o.readings, 1, 1ull << 32, error);
  const auto devices = args.number("devices", o.devices, 1, 100000, error);
  const auto seed = args.number("seed", o.seed, 0, UINT64_MAX, error);
  // The options are assigned after the three numbers have been accepted, so a bad one leaves them
  // unchanged.
  if (!readings || !devices || !seed) return false;
  o = {*readings, static_cast<uint32_t>(*devices), *seed};
  return true;
}

bool write_sample(std::FILE* out, const SampleOptions& options) {
  SampleGenerator generator(options);
  Progress progress("generate", "readings", 0);
  Reading r;
  std::string buffer;
  uint64_t n = 0;
  bool ok = true;
  while (generator.next(r)) {
    append_reading_json(buffer, r);
    buffer.push_back('\n');
    if (buffer.size() >= (1u << 20)) {
      // After a failed write ok stays false, and the && skips the later writes.
      ok = ok && std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size();
      buffer.clear();
    }
    if (++n % 4096 == 0) progress.update(n, 0);
  }
  ok = ok && std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size();
  return std::fflush(out) == 0 && ok;
}

bool write_sample_file(const std::string& path, const SampleOptions& options, std::string& error) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const bool written = write_sample(f, options);
  const bool closed = std::fclose(f) == 0;
  // fclose writes out what stdio still holds, so its result has to be known before the rename.
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "writing " + path + " failed: " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace vextil
