/*
 * Trains one dictionary from sample messages and digests it into a compression and a decompression
 * form. Contexts made here only reference those forms, so train must succeed first and the
 * ZstdDictionary must outlive them; the caller frees the contexts.
 */
#include "zstd_dictionary.h"

#include <zdict.h>

#include <cstdint>

namespace compare {

ZstdDictionary::~ZstdDictionary() {
  // Both calls accept null, which covers an object never trained.
  ZSTD_freeCDict(cdict_);
  ZSTD_freeDDict(ddict_);
}

bool ZstdDictionary::train(const std::vector<std::string>& samples, size_t capacity,
                           std::string& error) {
  std::string joined;
  std::vector<size_t> sizes;
  for (const std::string& s : samples) {
    // ZDICT wants the samples back to back plus their lengths: "ab" and "cde" become "abcde" with
    // 2, 3.
    joined += s;
    sizes.push_back(s.size());
  }
  dictionary_.resize(capacity);
  const size_t n = ZDICT_trainFromBuffer(dictionary_.data(), capacity, joined.data(), sizes.data(),
                                         static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(n)) {
    error = std::string("training the zstd dictionary failed (") + ZDICT_getErrorName(n) + ") on " +
            std::to_string(samples.size()) + " messages of " + std::to_string(joined.size()) +
            " bytes: use more readings or a smaller --dictionary";
    return false;
  }
  // Drops the unused tail, so both digests see only the n trained bytes.
  dictionary_.resize(n);
  cdict_ = ZSTD_createCDict(dictionary_.data(), dictionary_.size(), kZstdLevel);
  ddict_ = ZSTD_createDDict(dictionary_.data(), dictionary_.size());
  if (cdict_ == nullptr || ddict_ == nullptr) {
    error = "zstd refused the trained dictionary";
    return false;
  }
  return true;
}

ZSTD_CCtx* ZstdDictionary::new_compressor() const {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // The level comes from the CDict, fixed when that was built.
  ZSTD_CCtx_refCDict(c, cdict_);
  ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
  return c;
}

ZSTD_DCtx* ZstdDictionary::new_decompressor() const {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_DCtx_refDDict(d, ddict_);
  return d;
}

size_t zstd_compress(ZSTD_CCtx* cctx, std::string_view msg, char* out, size_t cap) {
  const size_t n = ZSTD_compress2(cctx, out, cap, msg.data(), msg.size());
  // Zero is free to mean failure, since even an empty message yields a frame header.
  return ZSTD_isError(n) ? 0 : n;
}

size_t zstd_decompress(ZSTD_DCtx* dctx, std::string_view msg, char* out, size_t cap) {
  const size_t n = ZSTD_decompressDCtx(dctx, out, cap, msg.data(), msg.size());
  // Zero is a valid size here, that of an empty message.
  return ZSTD_isError(n) ? SIZE_MAX : n;
}

}  // namespace compare
