// The shape road against the straightforward one. The input describes a few families of Facts
// (texts drawn from an alphabet rich in separators, so that some lines do not decompose in
// place) and a sequence of items, each a member of a family with its own numbers (any 8 bytes:
// NaN, infinities, huge and negative values), sometimes cut short. Checks:
//  - compress_fact_shaped (through one cache for the whole run) gives compress_fact's result;
//  - a shape that decomposes in place gives the decomposition of the reference line;
//  - pipeline_batch and pipeline_batch_reference, each on a context of its own that starts
//    empty, give the same output bytes for the same items, in two batches so that the second
//    meets the Templates the first left (and the shapes' kept hints meet new registries).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compressor.h"
#include "compress/fact_shape.h"
#include "compress/fact_text.h"
#include "compress/line_decomposer.h"
#include "fresh_contexts.h"
#include "fusion/encode/pipeline_batch.h"
#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

namespace {

using qv::fuzz::ByteInput;

void put_u32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
void put_str(std::string& b, std::string_view s) {
  put_u32(b, static_cast<uint32_t>(s.size()));
  b += s;
}
void put_u64(std::string& b, uint64_t v) {
  put_u32(b, static_cast<uint32_t>(v >> 32));
  put_u32(b, static_cast<uint32_t>(v));
}

struct Compressors {
  std::string blobs[2];
  uint64_t handles[2];
  qv::compress::Compressor objects[2];
  Compressors() {
    // Codes that hold separators themselves, so that mapped texts can break the line's split.
    std::string& a = blobs[0];
    put_u32(a, 2);
    a.push_back(1);
    put_u32(a, 3);
    put_str(a, "degC"); put_str(a, "C");
    put_str(a, "w"); put_str(a, "|");
    put_str(a, ""); put_str(a, ">:");
    put_u32(a, 3);
    put_str(a, "ok"); put_str(a, "0");
    put_str(a, "on"); put_str(a, ";");
    put_str(a, "b"); put_str(a, ".");
    std::string& b = blobs[1];
    put_u32(b, 18);
    b.push_back(0);
    put_u32(b, 0);
    put_u32(b, 0);
    for (int i = 0; i < 2; ++i) {
      handles[i] = qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(blobs[i].data()),
                                           blobs[i].size());
      QV_FUZZ_CHECK(handles[i] != 0);
      objects[i] = *qv::compress::parse_compressor_config(blobs[i]);  // with its own serial
    }
  }
};

// A short text from an alphabet of letters, digits, separators, 0x01 and a two-byte character.
std::string text(ByteInput& in) {
  static constexpr std::string_view kPieces[] = {"a", "b", "7", "|", ";", ">", ":", ".",
                                                 "\x01", "\xC3\xA9", "w", "ok", "on", "1000W",
                                                 "degC", " "};
  std::string t;
  const size_t n = in.byte() % 4;
  for (size_t i = 0; i < n; ++i) t += kPieces[in.byte() % std::size(kPieces)];
  return t;
}

struct Family {
  std::string device, status;
  std::vector<std::string> ids, statuses, units;
  std::optional<std::string> optional[3];
};

Family family(ByteInput& in) {
  Family f;
  f.device = text(in);
  f.status = text(in);
  const size_t sensors = in.byte() % 5;
  for (size_t i = 0; i < sensors; ++i) {
    f.ids.push_back(text(in));
    f.statuses.push_back(text(in));
    f.units.push_back(text(in));
  }
  for (auto& o : f.optional) {
    if (in.byte() % 2 == 1) o = text(in);
  }
  return f;
}

// 8 bytes of the input as a number, or a small whole number.
std::string number(ByteInput& in) {
  std::string b;
  if (in.byte() % 2 == 0) {
    double v = static_cast<int8_t>(in.byte());
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put_u64(b, bits);
  } else {
    const std::string_view raw = in.take(8);
    b.assign(raw);
    b.resize(8, '\0');
  }
  return b;
}

std::string fact(const Family& f, ByteInput& in) {
  std::string b;
  put_str(b, f.device);
  put_str(b, f.status);
  b += number(in);
  put_u32(b, static_cast<uint32_t>(f.ids.size()));
  for (size_t i = 0; i < f.ids.size(); ++i) {
    put_str(b, f.ids[i]);
    put_str(b, f.statuses[i]);
    b += number(in);
    put_str(b, f.units[i]);
  }
  for (const auto& o : f.optional) {
    if (o) {
      put_str(b, *o);
    } else {
      put_u32(b, 0xFFFFFFFFu);
    }
  }
  return b;
}

struct Item {
  uint32_t aid;
  uint8_t force;
  std::string fact;
};

std::string batch_input(uint64_t handle, uint64_t ctx, const std::vector<Item>& items) {
  std::string b;
  put_u64(b, handle);
  put_u64(b, ctx);
  put_u32(b, static_cast<uint32_t>(items.size()));
  put_u32(b, 0);
  for (const Item& it : items) {
    put_u32(b, it.aid);
    b.push_back(static_cast<char>(it.force));
    put_str(b, it.fact);
  }
  return b;
}

const Compressors& fuzz_compressors() {
  static const Compressors kCompressors;
  return kCompressors;
}

// The cache the checks go through, beside the thread's, which the batch call uses.
qv::compress::FactShapeCache& check_cache() {
  static qv::compress::FactShapeCache cache;
  return cache;
}

// Fills every way of both shape caches before the first input (0.1 s). A cache allocates only
// while it fills; an input that leaves an allocation behind makes libFuzzer run it again and
// scan the whole heap for leaks (tens of milliseconds), so caches filling during the run halved
// the rate. Full caches also put every input on the eviction path, where ways reuse the buffers
// of unrelated shapes.
void fill_shape_caches() {
  const qv::compress::Compressor& c = fuzz_compressors().objects[0];
  std::string fact, line;
  // 8192 devices over 256 sets: each set meets about 32 of them, far more than its four ways.
  for (uint32_t d = 0; d < 8192; ++d) {
    fact.clear();
    put_str(fact, "warm-device-" + std::to_string(d));
    put_str(fact, "ok");
    put_u64(fact, 0x41D954FC40000000u);  // 1.7e9 seconds
    put_u32(fact, 2);
    for (const char* id : {"temperature-a", "humidity-b"}) {
      put_str(fact, id);
      put_str(fact, "ok");
      put_u64(fact, 0x4035800000000000u);  // 21.5
      put_str(fact, "degC");
    }
    for (int i = 0; i < 3; ++i) put_u32(fact, 0xFFFFFFFFu);
    QV_FUZZ_CHECK(qv::compress::compress_fact_shaped(c, fact, line, check_cache()));
    QV_FUZZ_CHECK(
        qv::compress::compress_fact_shaped(c, fact, line, qv::compress::thread_shape_cache()));
  }
}

void check_compression(const qv::compress::Compressor& c, std::string_view fact) {
  qv::compress::FactShapeCache& cache = check_cache();
  static std::string shaped;
  const auto line = qv::compress::compress_fact(c, fact);
  QV_FUZZ_CHECK(qv::compress::compress_fact_shaped(c, fact, shaped, cache) == line.has_value());
  if (!line) return;
  QV_FUZZ_CHECK(shaped == *line);

  const qv::compress::FactShape* shape = cache.shape_of(c, fact);
  QV_FUZZ_CHECK(shape != nullptr);
  if (!shape->decomposes_in_place()) return;
  qv::compress::DecomposedLine want;
  QV_FUZZ_CHECK(qv::compress::decompose_compact_text(*line, want));
  QV_FUZZ_CHECK(shape->signature() == want.signature);
  QV_FUZZ_CHECK(want.slots.size() == 2 * shape->value_count());
  qv::compress::FactNumbers numbers;
  shape->read_numbers(c, fact, numbers);
  QV_FUZZ_CHECK(want.token == std::string_view(numbers.token, 8));
  for (size_t i = 0; i < shape->value_count(); ++i) {
    QV_FUZZ_CHECK(want.slots[2 * i] == shape->status_slot(i));
    QV_FUZZ_CHECK(want.slots[2 * i + 1] == numbers.value_text(i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fill_shape_caches();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Compressors& compressors = fuzz_compressors();
  constexpr uint64_t kFastContext = 1;
  constexpr uint64_t kReferenceContext = 2;
  const qv::fuzz::FreshContexts fresh;  // both contexts start empty and go with the input
  ByteInput in(data, size);
  const int pick = in.byte() % 2;
  std::vector<Family> families(1 + in.byte() % 3);
  for (Family& f : families) f = family(in);

  std::vector<Item> items;
  while (!in.empty() && items.size() < 64) {
    const uint8_t op = in.byte();
    Item it{static_cast<uint32_t>(op % 3), static_cast<uint8_t>(op & 0x80 ? 1 : 0),
            fact(families[(op >> 2) % families.size()], in)};
    if ((op & 0x40) != 0) {
      it.fact.resize(it.fact.size() - std::min<size_t>(it.fact.size(), in.byte() % 8));
    }
    check_compression(compressors.objects[pick], it.fact);
    items.push_back(std::move(it));
  }

  // Both roads, each on a context of its own, in two batches.
  const size_t half = items.size() / 2;
  for (int part = 0; part < 2; ++part) {
    const std::vector<Item> some(items.begin() + (part == 0 ? 0 : static_cast<ptrdiff_t>(half)),
                                 part == 0 ? items.begin() + static_cast<ptrdiff_t>(half)
                                           : items.end());
    std::string fast, reference;
    const uint64_t handle = compressors.handles[pick];
    const bool fast_ok =
        qv::fusion::pipeline_batch(batch_input(handle, kFastContext, some), fast);
    const bool reference_ok = qv::fusion::pipeline_batch_reference(
        batch_input(handle, kReferenceContext, some), reference);
    QV_FUZZ_CHECK(fast_ok == reference_ok);
    QV_FUZZ_CHECK(fast == reference);
  }
  return 0;
}
