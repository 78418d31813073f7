// The request reader against a public JSON parsing test suite: each case is embedded as the
// value of an unknown member of an otherwise valid request. Cases named y_ must parse (the call
// decodes the frame), n_ must be rejected (invalid_json); i_ cases may go either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "json_calls.h"

namespace {

namespace fs = std::filesystem;

TEST(JsonTestSuite, EmbeddedCasesAcceptedOrRejected) {
  const fs::path dir = fs::path(QV_SHARED_DIR) / "jsontestsuite" / "test_parsing";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no test suite at " << dir;
  const std::string head =
      R"({"packet_b64":"PwEAAAAHGAAAAAAAZDc7Ny5PTi5BQUFBQUFCa3x0Pk9OLkM6WjhrfHA+T0suaFBhOkd2VnF8JfNM","x":)";
  size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const char kind = name[0];
    if (kind != 'y' && kind != 'n') continue;
    std::ifstream f(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const std::string got = qv::test::decompress(head + content + "}");
    SCOPED_TRACE(name);
    if (kind == 'y') {
      EXPECT_NE(got.find("__packet_meta__"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, R"({"error":"invalid_json"})");
    }
    ++checked;
  }
  EXPECT_GT(checked, 250u);
}

}  // namespace
