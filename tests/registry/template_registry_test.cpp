#include "registry/template_registry.h"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qv::registry {
namespace {

TEST(TemplateRegistry, TidsCountFrom24PerAgent) {
  TemplateRegistry reg;
  AgentTemplates& a = reg.get_agent_templates(7);
  EXPECT_EQ(a.add_template("sigA"), 24u);
  EXPECT_EQ(a.add_template("sigB"), 25u);
  EXPECT_EQ(a.next_tid(), 26u);
  EXPECT_EQ(a.find_tid("sigA"), 24u);
  EXPECT_EQ(a.find_tid("sigC"), std::nullopt);

  AgentTemplates& b = reg.get_agent_templates(8);
  EXPECT_EQ(b.find_tid("sigA"), std::nullopt);  // another agent's Templates are its own
  EXPECT_EQ(b.add_template("sigA"), 24u);
  b.last_values(24).push_back("x");
  EXPECT_EQ(a.find_last_values(24), nullptr);
  // The first agent's reference survived the second agent's creation.
  EXPECT_EQ(&a, reg.find_agent_templates(7));
}

TEST(TemplateRegistry, TidCounterStopsAtItsLastValue) {
  AgentTemplates a(kLastTid - 1);
  EXPECT_EQ(a.add_template("s1"), kLastTid - 1);
  EXPECT_EQ(a.add_template("s2"), kLastTid);
  EXPECT_EQ(a.add_template("s3"), kLastTid);
  EXPECT_EQ(a.next_tid(), kLastTid);
  EXPECT_EQ(a.find_tid("s2"), kLastTid);
  EXPECT_EQ(a.find_tid("s3"), kLastTid);
  EXPECT_EQ(*a.find_signature(kLastTid), "s3");  // the latest signature under the tid
}

TEST(TemplateRegistry, LearningRaisesTheNextTidButNeverLowersIt) {
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t learned;
    uint32_t want_next;
  };
  const Case cases[] = {
      {"below the counter", 24, 10, 24},
      {"above the counter", 24, 200, 201},
      {"equal to the counter", 24, 24, 25},
      {"after a seed that starts at 1", 1, 5, 6},
      {"the last tid", 24, kLastTid, kLastTid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTemplates a(c.start);
    a.learn_template(c.learned, "sig", {"v0", "v1"});
    EXPECT_EQ(a.next_tid(), c.want_next);
    EXPECT_EQ(a.find_tid("sig"), c.learned);
    EXPECT_EQ(*a.find_signature(c.learned), "sig");
    EXPECT_EQ(*a.find_last_values(c.learned), (ValueList{"v0", "v1"}));
  }
}

// A received FULL line replaces its tid's signature in both directions: a peer that sends ever
// new signatures for one tid leaves one entry, not one per signature. A signature that another
// tid took over meanwhile stays with that tid.
TEST(TemplateRegistry, RelearnedTidKeepsOneSignature) {
  AgentTemplates a;
  a.learn_template(30, "A", {"1"});
  a.learn_template(30, "B", {"2", "3"});
  EXPECT_EQ(a.find_tid("A"), std::nullopt);
  EXPECT_EQ(a.find_tid("B"), 30u);
  EXPECT_EQ(*a.find_signature(30), "B");
  EXPECT_EQ(*a.find_last_values(30), (ValueList{"2", "3"}));

  for (int i = 0; i < 1000; ++i) a.learn_template(30, "sig" + std::to_string(i), {"v"});
  EXPECT_EQ(a.tid_by_sig().size(), 1u);
  EXPECT_EQ(a.sig_by_tid().size(), 1u);

  a.learn_template(31, "shared", {"x"});
  a.learn_template(30, "shared", {"y"});  // "shared" now finds 30
  a.learn_template(31, "other", {"z"});   // 31 gives up "shared", which stays with 30
  EXPECT_EQ(a.find_tid("shared"), 30u);
  a.learn_template(30, "last", {"w"});
  EXPECT_EQ(a.find_tid("shared"), std::nullopt);
  EXPECT_EQ(a.tid_by_sig().size(), 2u);  // "other" and "last"
}

TEST(TemplateRegistry, DerivedDataLastsAsLongAsTheSignature) {
  struct Note final : SignatureDerived {};
  TemplateRegistry reg;
  AgentTemplates& a = reg.get_agent_templates(5);
  a.learn_template(30, "A", {"1"});
  a.set_derived(30, std::make_unique<Note>());
  const SignatureDerived* note = a.find_derived(30);
  ASSERT_NE(note, nullptr);

  // Learning the same signature again, values given as views, keeps the note and the list.
  const ValueList* list = a.find_last_values(30);
  const std::string_view again[] = {"2"};
  a.learn_template(30, "A", again);
  EXPECT_EQ(a.find_derived(30), note);
  EXPECT_EQ(a.find_last_values(30), list);
  EXPECT_EQ(*list, (ValueList{"2"}));

  a.learn_template(30, "B", {"3"});  // another signature: the note goes
  EXPECT_EQ(a.find_derived(30), nullptr);

  a.set_derived(30, std::make_unique<Note>());
  reg.install_agent_templates(5, AgentTemplates());  // so does a whole new set
  EXPECT_EQ(a.find_derived(30), nullptr);
}

TEST(TemplateRegistry, LookupsByTidNeverCreate) {
  AgentTemplates a;
  const uint32_t tid = a.add_template("sig");
  EXPECT_EQ(a.find_last_values(tid), nullptr);  // a signature without a list
  EXPECT_EQ(a.find_signature(99), nullptr);
  EXPECT_EQ(a.last_vals_by_tid().size(), 0u);
  EXPECT_TRUE(a.last_values(tid).empty());  // the encoder's lookup creates the list
  EXPECT_NE(a.find_last_values(tid), nullptr);

  TemplateRegistry reg;
  EXPECT_EQ(reg.find_agent_templates(5), nullptr);
  EXPECT_EQ(reg.agent_count(), 0u);
  EXPECT_EQ(reg.get_agent_templates(5).next_tid(), kFirstAgentTid);
  EXPECT_EQ(reg.agent_count(), 1u);
}

// The set against a model of three plain maps, over random sequences of every operation:
// after each step the three maps, next_tid and the lookups agree. Short and long signatures
// (inline and heap strings), tids shared between signatures and signatures shared between
// tids, so that older signatures left under a tid and relearned tids are met.
TEST(TemplateRegistry, AgreesWithAModelOfThreeMaps) {
  struct Model {
    std::map<std::string, uint32_t> tid_by_sig;
    std::map<uint32_t, std::string> sig_by_tid;
    std::map<uint32_t, ValueList> vals;
    uint32_t next = kFirstAgentTid;
    void record(uint32_t tid, const std::string& sig) {
      tid_by_sig[sig] = tid;
      sig_by_tid[tid] = sig;
    }
  };
  const std::string sigs[] = {"", "a", "b", "a signature longer than a small string holds: \x01"};
  const uint32_t tids[] = {24, 25, 26, 30, kLastTid};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](auto& items) -> auto& { return items[rng() % std::size(items)]; };
    auto some_values = [&] {
      ValueList v(rng() % 3);
      for (std::string& x : v) x = std::string(rng() % 20, static_cast<char>('a' + rng() % 26));
      return v;
    };
    Model m;
    AgentTemplates a;
    for (int step = 0; step < 40; ++step) {
      const std::string& sig = pick(sigs);
      const uint32_t tid = pick(tids);
      switch (rng() % 7) {
        case 0:
          if (!m.tid_by_sig.contains(sig)) {
            const uint32_t got = a.add_template(sig);
            ASSERT_EQ(got, m.next);
            if (m.next != kLastTid) ++m.next;
            m.record(got, sig);
            if (rng() % 3 == 0) {  // a Template that cannot be framed is taken back
              a.forget_added_template(got);
              if (m.tid_by_sig[sig] == got) m.tid_by_sig.erase(sig);
              m.sig_by_tid.erase(got);
              m.vals.erase(got);
              if (m.next != kLastTid && m.next == got + 1) m.next = got;
            }
          }
          break;
        case 1:
          a.last_values(tid) = some_values();
          m.vals[tid] = *a.find_last_values(tid);
          break;
        case 2: {
          const ValueList v = some_values();
          if (rng() % 2 == 0) {
            a.learn_template(tid, sig, v);
          } else {
            const std::vector<std::string_view> views(v.begin(), v.end());
            a.learn_template(tid, sig, std::span<const std::string_view>(views));
          }
          if (const auto old = m.sig_by_tid.find(tid); old != m.sig_by_tid.end() && old->second != sig) {
            if (const auto s = m.tid_by_sig.find(old->second); s != m.tid_by_sig.end() && s->second == tid) {
              m.tid_by_sig.erase(s);
            }
          }
          m.record(tid, sig);
          m.vals[tid] = v;
          m.next = tid == kLastTid ? kLastTid : std::max(m.next, tid + 1);
          break;
        }
        case 3:
          a.record_signature(tid, sig);
          m.record(tid, sig);
          break;
        case 4: {
          const ValueList v = some_values();
          a.set_last_values(tid, v);
          m.vals[tid] = v;
          break;
        }
        case 5:
          a.drop_last_values(tid);
          m.vals.erase(tid);
          break;
        case 6: {
          AgentTemplates moved = std::move(a);  // a set moves whole (install, seeds)
          a = std::move(moved);
          break;
        }
      }
      const auto tbs = a.tid_by_sig();
      const auto sbt = a.sig_by_tid();
      const auto lv = a.last_vals_by_tid();
      using BySig = std::map<std::string, uint32_t>;
      using SigOf = std::map<uint32_t, std::string>;
      using ValsOf = std::map<uint32_t, ValueList>;
      ASSERT_EQ(BySig(tbs.begin(), tbs.end()), m.tid_by_sig);
      ASSERT_EQ(SigOf(sbt.begin(), sbt.end()), m.sig_by_tid);
      ASSERT_EQ(ValsOf(lv.begin(), lv.end()), m.vals);
      ASSERT_EQ(a.next_tid(), m.next);
      for (const std::string& s : sigs) {
        const auto it = m.tid_by_sig.find(s);
        ASSERT_EQ(a.find_tid(s), it == m.tid_by_sig.end() ? std::nullopt : std::optional(it->second));
      }
      for (uint32_t t : tids) {
        const auto sit = m.sig_by_tid.find(t);
        const std::string* got = a.find_signature(t);
        ASSERT_EQ(got == nullptr, sit == m.sig_by_tid.end());
        if (got != nullptr) {
          ASSERT_EQ(*got, sit->second);
        }
        ASSERT_EQ(a.find_last_values(t) == nullptr, !m.vals.contains(t));
      }
    }
  }
}

TEST(TemplateRegistry, InstallReplacesTheWholeSetOfOneAgent) {
  TemplateRegistry reg;
  AgentTemplates& five = reg.get_agent_templates(5);
  five.add_template("old");
  reg.get_agent_templates(6).add_template("other");

  AgentTemplates seeded(1);
  seeded.record_signature(7, "new");
  seeded.set_last_values(7, {"v"});
  seeded.set_next_tid(8);
  reg.install_agent_templates(5, std::move(seeded));

  EXPECT_EQ(&five, reg.find_agent_templates(5));  // same object, new content
  EXPECT_EQ(five.find_tid("old"), std::nullopt);
  EXPECT_EQ(five.find_tid("new"), 7u);
  EXPECT_EQ(five.next_tid(), 8u);
  EXPECT_EQ(reg.find_agent_templates(6)->find_tid("other"), 24u);

  reg.install_agent_templates(9, AgentTemplates(3));
  EXPECT_EQ(reg.find_agent_templates(9)->next_tid(), 3u);
}

}  // namespace
}  // namespace qv::registry
