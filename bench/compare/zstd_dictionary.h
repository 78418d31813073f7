// ZstdDictionary: a zstd dictionary trained (ZDICT) on sample messages, ready for compressing
// and decompressing single small messages at level 3, each on its own, as they would travel.
// Frames carry no dictionary id and no checksum (a link that knows its dictionary needs
// neither); the content size stays in the frame header.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace compare {

class ZstdDictionary {
 public:
  ZstdDictionary() = default;
  ~ZstdDictionary();
  ZstdDictionary(const ZstdDictionary&) = delete;
  ZstdDictionary& operator=(const ZstdDictionary&) = delete;

  // Trains a dictionary of at most `capacity` bytes. false with zstd's message.
  bool train(const std::vector<std::string>& samples, size_t capacity, std::string& error);
  size_t size() const { return dictionary_.size(); }

  // One compressor and one decompressor per user: the contexts are not shared.
  ZSTD_CCtx* new_compressor() const;
  ZSTD_DCtx* new_decompressor() const;

 private:
  std::string dictionary_;
  ZSTD_CDict* cdict_ = nullptr;
  ZSTD_DDict* ddict_ = nullptr;
};

inline constexpr int kZstdLevel = 3;

// Compresses msg into out (which holds at least ZSTD_compressBound(msg.size()) bytes).
// The compressed size, or 0 on failure.
size_t zstd_compress(ZSTD_CCtx* cctx, std::string_view msg, char* out, size_t cap);
// Decompresses one message into out. The size, or SIZE_MAX on failure.
size_t zstd_decompress(ZSTD_DCtx* dctx, std::string_view msg, char* out, size_t cap);

}  // namespace compare
