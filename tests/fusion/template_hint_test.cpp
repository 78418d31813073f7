// A kept TemplateHint against the lookups it replaces: after every change a registry can see
// between two lines of one signature, the hinted encoder gives the bodies and last values of
// the plain one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compress/signature_hash.h"
#include "fusion/encode/template_encoder.h"

namespace qv::fusion {
namespace {

using registry::AgentTemplates;
using registry::TemplateRegistry;

TEST(TemplateHint, GivesWhatTheLookupsGiveAfterEveryChange) {
  const std::string sig = "dev.{TS}|t>\x01:\x01|";
  const compress::HashedSignature hashed{sig, compress::signature_hash(sig)};
  TemplateRegistry hinted, plain, other_hinted, other_plain;
  TemplateHint hint;
  int k = 0;
  // One line of `sig` for aid on both twins: the same body and the same last values.
  auto line = [&](uint32_t aid, TemplateRegistry& h, TemplateRegistry& p) {
    const std::string value = std::to_string(++k / 2);  // every value twice: DIFF, then HEART
    const std::vector<std::string_view> values = {"k.C", value};
    FusionBody a, b;
    ASSERT_TRUE(encode_fusion_body_into(h, aid, false, hashed, values, a, hint));
    ASSERT_TRUE(encode_fusion_body_into(p, aid, false, sig, values, b));
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(h.find_agent_templates(aid)->tid_by_sig().at(sig),
              p.find_agent_templates(aid)->tid_by_sig().at(sig));
  };
  struct Change {
    const char* name;
    std::function<void(TemplateRegistry&)> apply;
  };
  const Change changes[] = {
      {"nothing", [](TemplateRegistry&) {}},
      {"another signature",
       [](TemplateRegistry& r) { r.get_agent_templates(7).add_template("x"); }},
      {"another agent", [](TemplateRegistry& r) { r.get_agent_templates(8).add_template("y"); }},
      {"the signature learnt under tid 30",
       [&](TemplateRegistry& r) {
         r.get_agent_templates(7).learn_template(30, sig, {"k.C", "9"});
       }},
      {"the set installed anew",
       [&](TemplateRegistry& r) {
         AgentTemplates set;
         set.record_signature(40, sig);
         set.set_last_values(40, {"k.C", "8"});
         r.install_agent_templates(7, std::move(set));
       }},
      {"the tid's values dropped",
       [](TemplateRegistry& r) {
         AgentTemplates& set = *r.find_agent_templates(7);
         set.drop_last_values(*set.find_tid(std::string_view("dev.{TS}|t>\x01:\x01|")));
       }},
  };
  line(7, hinted, plain);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply(hinted);
    c.apply(plain);
    line(7, hinted, plain);
    line(7, hinted, plain);
  }
  // The same hint for another aid, and on another registry.
  line(9, hinted, plain);
  line(7, other_hinted, other_plain);
  line(7, hinted, plain);
}

}  // namespace
}  // namespace qv::fusion
