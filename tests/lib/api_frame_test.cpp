// The calls that do no real work, and the output convention they share with every other call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/deliver.h"
#include "quorvantelix_vextil.h"

namespace {

using ReservedCall = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

TEST(Version, NeedsRoomForTextAndNul) {
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  // The text has 25 characters, so 26 bytes is the smallest buffer that also holds the NUL. One
  // byte less returns 0 and writes nothing.
  EXPECT_EQ(qv_vextil_version(buf, 25), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(qv_vextil_version(nullptr, 100), 0);
  ASSERT_EQ(qv_vextil_version(buf, 26), 1);
  EXPECT_STREQ(buf, "quorvantelix_vextil/1.2.0");
}

TEST(ReservedCalls, AnswerFixedRepliesByTheOutputConvention) {
  struct Case {
    const char* name;
    ReservedCall call;
  };
  const Case cases[] = {
      {"qv_handshake_negotiate_v1", qv_handshake_negotiate_v1},
      {"qv_node_dispatch_json_v1", qv_node_dispatch_json_v1},
      {"qv_node_ensure_id_json_v1", qv_node_ensure_id_json_v1},
      {"qv_node_transmit_json_v1", qv_node_transmit_json_v1},
      {"qv_transporter_listen_v1", qv_transporter_listen_v1},
      {"qv_transporter_send_v1", qv_transporter_send_v1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want =
        std::string(R"({"ok":false,"error":")") + c.name + R"(_not_implemented"})";
    // The fixed parts of the reply take 21 + 18 = 39 bytes and the call's name the rest: 22
    // characters for qv_transporter_send_v1 give the 61 checked below.
    const auto n = static_cast<int32_t>(want.size());
    // The input is never read: NULL and 0 are fine.
    EXPECT_EQ(c.call(nullptr, 0, nullptr, 0), -n);
    // Four spare bytes filled with 0xEE reveal a write past the reply, and the first byte reveals
    // a partial write when the capacity is one short.
    std::vector<uint8_t> buf(want.size() + 4, 0xEE);
    EXPECT_EQ(c.call(nullptr, 0, buf.data(), want.size() - 1), -n);
    EXPECT_EQ(buf[0], 0xEE);
    ASSERT_EQ(c.call(nullptr, 0, buf.data(), want.size()), n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), want);
    EXPECT_EQ(buf[want.size()], 0xEE);  // no terminating NUL, nothing past the reply
  }
  // The lengths hosts rely on.
  EXPECT_EQ(qv_transporter_send_v1(nullptr, 0, nullptr, 0), -61);
  EXPECT_EQ(qv_handshake_negotiate_v1(nullptr, 0, nullptr, 0), -64);
  EXPECT_EQ(qv_node_dispatch_json_v1(nullptr, 0, nullptr, 0), -63);
}

TEST(StandardizeJson, AlwaysAnswersEmptyObject) {
  uint8_t buf[4] = {0, 0, 0, 0};
  const uint8_t in[] = "[1,2]";
  // Even an array as input gets the two-byte object. With room for one byte the call returns the
  // negated size and leaves the buffer alone.
  EXPECT_EQ(qv_standardize_json_v1(in, 5, buf, 1), -2);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(qv_standardize_json_v1(nullptr, 0, buf, 2), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "{}");
}

// A null buffer counts as no room whatever capacity is claimed, so "abc" gives -3 even with 100.
// The negated size tells a caller how large a buffer to bring for a second try, and an exact fit
// is enough because no NUL is added.
TEST(Deliver, CopiesWhenItFitsElseReportsSize) {
  uint8_t buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(qv::deliver("abc", nullptr, 100), -3);
  EXPECT_EQ(qv::deliver("abc", buf, 2), -3);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(qv::deliver("abc", buf, 3), 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  EXPECT_EQ(buf[3], 0xEE);
  EXPECT_EQ(qv::deliver("", buf, 8), 0);  // nothing produced reads as failure
}

}  // namespace
