// The committed sample through both sending roads: the shape road's lines, decompositions,
// batch outputs and registry files equal those of the straightforward road.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compress/compressor.h"
#include "compress/fact_shape.h"
#include "compress/fact_text.h"
#include "compress/line_decomposer.h"
#include "fusion/encode/pipeline_batch.h"
#include "quorvantelix_vextil.h"
#include "sample_facts.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::RecordBuilder;
using qv::testing::sample_facts;

// Every file under dir, by its path relative to dir.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // The map sorts by relative path, so two trees compare equal with == whatever order the
  // directory walk gives. Directories themselves are skipped, so an empty one leaves no trace in
  // the result.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    files[fs::relative(e.path(), dir).string()] = s.str();
  }
  return files;
}

TEST(SampleRoads, LinesAndDecompositionsEqualTheReference) {
  const auto facts = sample_facts();
  // sample_facts returns an empty vector when the file cannot be read, and the loop below would
  // then pass without comparing anything. The exact count also catches a shortened sample.
  ASSERT_EQ(facts.size(), 600u);
  const auto c = qv::compress::parse_compressor_config(qv::testing::sample_config_blob());
  ASSERT_TRUE(c.has_value());
  // The cache and the output string live through all 600 facts, so anything left over from an
  // earlier fact would show as a difference in a later line.
  qv::compress::FactShapeCache cache;
  std::string shaped;
  qv::compress::DecomposedLine want;
  for (size_t i = 0; i < facts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto line = qv::compress::compress_fact(*c, facts[i].fact);
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(qv::compress::compress_fact_shaped(*c, facts[i].fact, shaped, cache));
    EXPECT_EQ(shaped, *line);

    // The sample's texts hold no separator: every line decomposes in place.
    const qv::compress::FactShape* shape = cache.shape_of(*c, facts[i].fact);
    ASSERT_TRUE(shape->decomposes_in_place());
    ASSERT_TRUE(qv::compress::decompose_compact_text(*line, want));
    EXPECT_EQ(shape->signature(), want.signature);
    qv::compress::FactNumbers numbers;
    shape->read_numbers(*c, facts[i].fact, numbers);
    // Slots come in pairs, a status slot and then a value slot for each value of the shape. A fact
    // with three values has six slots, and its last value (s = 2) is compared with slots 4 and 5.
    ASSERT_EQ(want.slots.size(), 2 * shape->value_count());
    for (size_t s = 0; s < shape->value_count(); ++s) {
      EXPECT_EQ(want.slots[2 * s], shape->status_slot(s));
      EXPECT_EQ(want.slots[2 * s + 1], numbers.value_text(s));
    }
  }
}

TEST(SampleRoads, BatchOutputsAndFilesEqualTheReference) {
  const auto facts = sample_facts();
  ASSERT_FALSE(facts.empty());
  const std::string cfg = qv::testing::sample_config_blob();
  // The handle stands for the parsed configuration in both roads' batches. It must stay alive
  // until the last batch has run, so it is freed at the end of the test.
  const uint64_t handle =
      qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
  ASSERT_NE(handle, 0u);
  char tmpl[] = "/tmp/qv_roads_XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl, so tmpl has to be a writable array and
  // base can be built from it only afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;

  // Batches of 50, every tenth item forced, on one context per road and per root choice.
  for (const bool with_root : {false, true}) {
    SCOPED_TRACE(with_root);
    // The two passes use contexts 7101 and 7102 with a root, 7103 and 7104 without. No number is
    // used twice, so neither road can pick up state from the other or from the other pass.
    const uint64_t fast_ctx = with_root ? 7101 : 7103;
    const uint64_t reference_ctx = fast_ctx + 1;
    for (size_t from = 0; from < facts.size(); from += 50) {
      // Both roads get the same batch apart from the context and the root directory. The 64-bit
      // handle and context are written as two 32-bit halves, high half first.
      auto input = [&](uint64_t ctx, const char* road) {
        RecordBuilder b;
        b.u32(static_cast<uint32_t>(handle >> 32)).u32(static_cast<uint32_t>(handle));
        b.u32(static_cast<uint32_t>(ctx >> 32)).u32(static_cast<uint32_t>(ctx));
        const size_t to = std::min(facts.size(), from + 50);
        b.u32(static_cast<uint32_t>(to - from));
        b.str(with_root ? (base / road).string() : std::string());
        // The index runs through the whole sample, so items 9, 19, 29 and so on are forced, five
        // in each batch of 50.
        for (size_t i = from; i < to; ++i) b.u32(facts[i].aid).u8(i % 10 == 9).str(facts[i].fact);
        return b.bytes();
      };
      std::string fast, reference;
      ASSERT_TRUE(qv::fusion::pipeline_batch(input(fast_ctx, "fast"), fast));
      ASSERT_TRUE(qv::fusion::pipeline_batch_reference(input(reference_ctx, "reference"),
                                                       reference));
      // Stops at the first batch that differs, because the later batches of the same context
      // follow on from it.
      ASSERT_EQ(fast, reference) << "batch from " << from;
    }
  }
  // Just the pass with a root names these two directories, so the files compared are those of its
  // 12 batches.
  const auto fast_files = files_under(base / "fast");
  EXPECT_EQ(fast_files.size(), 12u);  // one per device of the sample
  EXPECT_EQ(fast_files, files_under(base / "reference"));
  fs::remove_all(base);
  qv_compressor_free_v1(handle);
}

}  // namespace
