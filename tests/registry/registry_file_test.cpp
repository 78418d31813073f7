/*
 * Checks how one agent's Templates are stored as a JSON file and read back. The text tests render
 * a set in memory and parse hand-written JSON, fixing which input is skipped, replaced or refused
 * as a whole. The TempRoot tests go through real directories: a save writes a temporary file
 * beside the target and puts it in place, and a load fills a registry only for an agent it does
 * not know yet, also clearing away that agent's old temporary files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "registry/registry_file.h"

namespace {

namespace fs = std::filesystem;
using qv::registry::AgentTemplates;
using qv::registry::load_agent_templates;
using qv::registry::parse_registry_file;
using qv::registry::registry_file_path;
using qv::registry::save_agent_templates;
using qv::registry::TemplateRegistry;

// Four 0x01 slots, so the tests that store values for it give four.
const std::string kSig = "dev42.1.{TS}|t1>\x01:\x01|e1>\x01:\x01|";

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The unnamed stream is closed at the end of its statement, so the text is in the file before a
// test goes on to load it.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv_registry_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Gives the owner full access again first: a root left without write permission could not be
    // emptied.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path root_;
};

// The id is padded to ten digits; digits 1-2 and 3-4 name the two directories, while the file name
// keeps the unpadded id. 1234567890 goes to 12/34, and 12345, padded to 0000012345, goes to 00/00.
// A slash at the end of the root is not doubled.
TEST(RegistryFilePath, TenDigitSplit) {
  struct Case {
    const char* root;
    uint32_t aid;
    const char* want;
  };
  const Case cases[] = {
      {"root", 7, "root/00/00/7.json"},
      {"root", 12345, "root/00/00/12345.json"},
      {"root", 1234567890, "root/12/34/1234567890.json"},
      {"root", 4294967295u, "root/42/94/4294967295.json"},
      {"root", 0, "root/00/00/0.json"},
      {"root/", 7, "root/00/00/7.json"},
      {"/", 7, "/00/00/7.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(registry_file_path(c.root, c.aid), c.want);
  }
}

TEST(RegistryFileText, TheExampleFileByteForByte) {
  AgentTemplates set;
  const uint32_t tid = set.add_template(kSig);
  set.last_values(tid) = {"0.C", "BQ", "0.1,kW", "D1m"};
  const std::string want =
      "{\n"
      "  \"aid\": \"7\",\n"
      "  \"templates\": {\n"
      "    \"24\": {\n"
      "      \"sig\": \"dev42.1.{TS}|t1>\\u0001:\\u0001|e1>\\u0001:\\u0001|\",\n"
      "      \"last_vals_bin\": [\n"
      "        \"MC5D\",\n"
      "        \"QlE=\",\n"
      "        \"MC4xLGtX\",\n"
      "        \"RDFt\"\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(qv::registry::render_registry_file(7, set), want);
}

TEST(RegistryFileText, EmptyListsEscapesAndBadUtf8) {
  AgentTemplates set;
  set.add_template("a.{TS}|q\"\\\t\x1f|");  // tid 24, no values
  set.record_signature(30, "\xC3(");        // not UTF-8: written as ""
  const std::string text = qv::registry::render_registry_file(0, set);
  EXPECT_NE(text.find("\"aid\": \"0\""), std::string::npos);
  EXPECT_NE(text.find(R"("sig": "a.{TS}|q\"\\\t\u001f|",)"), std::string::npos);
  EXPECT_NE(text.find("\"last_vals_bin\": []"), std::string::npos);
  EXPECT_NE(text.find(R"("30": {
      "sig": "",)"), std::string::npos);
  EXPECT_EQ(qv::registry::render_registry_file(5, AgentTemplates()),
            "{\n  \"aid\": \"5\",\n  \"templates\": {}\n}");
}

// A file either yields at least one Template or counts as unreadable; one wrong type or a repeated
// member of a record refuses all of it. The array form gives the same members by position: aid and
// templates outside, signature and values inside.
TEST(RegistryFileText, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"empty file", "", false},
      {"not json", "hello", false},
      {"empty object", "{}", false},
      {"empty templates", R"({"templates":{}})", false},
      {"aid as number", R"({"aid":7,"templates":{"24":{"sig":"a.{TS}|"}}})", false},
      {"template without sig", R"({"templates":{"24":{"last_vals_bin":[]}}})", false},
      {"duplicate record member", R"({"templates":{},"templates":{"24":{"sig":"a"}}})", false},
      {"value not a string", R"({"templates":{"24":{"sig":"a","last_vals_bin":[1]}}})", false},
      {"trailing text", R"({"templates":{"24":{"sig":"a"}}} x)", false},
      {"unknown members skipped", R"({"x":[{}],"templates":{"24":{"sig":"a","y":1}}})", true},
      {"array forms", R"(["7",{"24":["a",["YQ=="]]}])", true},
      {"only bad names", R"({"templates":{"x":{"sig":"a"},"-5":{"sig":"b"}}})", false},
      {"partly written", R"({"templates":{"24":{"sig":"a.{TS})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_registry_file(c.text).has_value(), c.loads);
  }
}

// A tid name may carry a plus sign, but a letter, a leading space, an exponent or a minus sign
// makes the member be skipped. Tids 24, 25 and 3 remain, so the next tid is 26. The value Y is not
// valid base64 and is dropped, which moves b up to second place; YQ lacks its padding, so tid 3 is
// left with no value at all.
TEST(RegistryFileText, TidNamesValuesAndNextTid) {
  const auto set = parse_registry_file(R"({"templates":{
      "24":{"sig":"a.{TS}|s>\u0001:\u0001|","last_vals_bin":["YQ==","Y","Yg=="]},
      "+25":{"sig":"b.{TS}|"},
      "x":{"sig":"c"}," 5":{"sig":"d"},"1e3":{"sig":"e"},"-5":{"sig":"f"},
      "3":{"sig":"g.{TS}|s>\u0001:\u0001|","last_vals_bin":["YQ"]}}})");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->next_tid(), 26u);
  EXPECT_EQ(set->sig_by_tid().size(), 3u);
  ASSERT_NE(set->find_last_values(24), nullptr);
  EXPECT_EQ(*set->find_last_values(24), (qv::registry::ValueList{"a", "b"}));
  // A Template without slots comes back with its (empty) list; one with slots but no
  // decodable value has none.
  ASSERT_NE(set->find_last_values(25), nullptr);
  EXPECT_TRUE(set->find_last_values(25)->empty());
  EXPECT_EQ(set->find_last_values(3), nullptr);
  EXPECT_EQ(set->find_tid("g.{TS}|s>\x01:\x01|"), 3u);

  const auto top = parse_registry_file(R"({"templates":{"4294967295":{"sig":"a"}}})");
  ASSERT_TRUE(top.has_value());
  // The next tid stops at the 32-bit maximum instead of wrapping to 0.
  EXPECT_EQ(top->next_tid(), 4294967295u);
}

TEST(RegistryFileText, ALaterMemberForTheSameTidReplacesTheEarlierOne) {
  // The later member's list (or its lack of one) wins, whatever the earlier member gave; the
  // loaded set then renders to a file that loads the same.
  struct Case {
    const char* name;
    const char* templates;
    bool has_list;
  };
  // A signature without slots always has a list, an empty one, while one with slots needs a
  // decodable value to have any. The names 25 and +25 differ as text but give the same tid, so the
  // replacement must work on tids too.
  const Case cases[] = {
      {"slotless, then slots without values", R"("25":{"sig":"a"},"25":{"sig":"b\u0001"})", false},
      {"values, then slots without values",
       R"("25":{"sig":"b\u0001","last_vals_bin":["YQ=="]},"+25":{"sig":"b\u0001","last_vals_bin":["Y"]})",
       false},
      {"slots without values, then slotless", R"("25":{"sig":"b\u0001"},"25":{"sig":"a"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = parse_registry_file(std::string(R"({"templates":{)") + c.templates + "}}");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->find_last_values(25) != nullptr, c.has_list);
    const auto reloaded = parse_registry_file(qv::registry::render_registry_file(1, *set));
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->last_vals_by_tid(), set->last_vals_by_tid());
  }
}

// The members of "templates" are one per name, at the place of the name's first appearance,
// with the value of its last; every member's value must be a Template record, and only then
// are names that are not tids skipped.
TEST(RegistryFileText, RepeatedNamesAndMembersThatAreNotTids) {
  // tid: signature [values] per Template (0x01 shown as ^, "-" for no list), then signature ->
  // tid; "unreadable" when nothing loads.
  auto describe = [](const std::optional<AgentTemplates>& set) -> std::string {
    if (!set) return "unreadable";
    auto shown = [](std::string s) {
      std::replace(s.begin(), s.end(), '\x01', '^');
      return s;
    };
    // Sorted by tid, so the text to compare does not depend on the order in which the set is
    // walked.
    std::map<uint32_t, std::string> by_tid;
    for (const auto& [tid, sig] : set->sig_by_tid()) {
      std::string d = shown(sig);
      if (const auto* vals = set->find_last_values(tid)) {
        d += " [";
        for (size_t i = 0; i < vals->size(); ++i) d += (i ? "," : "") + (*vals)[i];
        d += "]";
      } else {
        d += " -";
      }
      by_tid[tid] = d;
    }
    // Held in one local so that begin() and end() below come from the same container.
    const auto tid_by_sig = set->tid_by_sig();
    std::map<std::string, uint32_t> by_sig(tid_by_sig.begin(), tid_by_sig.end());
    std::string out;
    for (const auto& [tid, d] : by_tid) out += std::to_string(tid) + ": " + d + "; ";
    for (const auto& [sig, tid] : by_sig) out += shown(sig) + " -> " + std::to_string(tid) + "; ";
    return out;
  };
  // The good record that replaces a malformed one of the same name; its values decode to 1 and 2.
  const std::string later25 = R"("25":{"sig":"a.{TS}|b>\u0001:\u0001|","last_vals_bin":["MQ==","Mg=="]})";
  const std::string loads25 = "25: a.{TS}|b>^:^| [1,2]; a.{TS}|b>^:^| -> 25; ";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // For the repeated name, the members 24, 30, 24 become 24, 30 in that order. Both carry the same
  // signature and the later member claims it, so it leads to 30; had the repeat moved to the end,
  // it would lead to 24. The names 24 and 0024 are separate members, so the malformed 24 is not
  // replaced and the file is refused. 4294967296 is one above the largest tid, yet its record is
  // still checked before the name is skipped.
  const Case cases[] = {
      {"misspelt sig, then replaced", R"({"aid":"7","templates":{"25":{"sgi":"x"},)" + later25 + "}}",
       loads25},
      {"array, then replaced", R"({"aid":"7","templates":{"25":[5],)" + later25 + "}}", loads25},
      {"sig a number, then replaced", R"({"aid":"7","templates":{"25":{"sig":7},)" + later25 + "}}",
       loads25},
      {"values not a list, then replaced",
       R"({"aid":"7","templates":{"25":{"sig":"x","last_vals_bin":"no"},)" + later25 + "}}", loads25},
      {"sig twice, then replaced",
       R"({"aid":"7","templates":{"25":{"sig":"a","sig":"b"},)" + later25 + "}}", loads25},
      {"a repeated name keeps its first place",
       R"({"aid":"7","templates":{"24":{"sig":"A{TS}|"},"30":{"sig":"A{TS}|"},"24":{"sig":"A{TS}|"}}})",
       "24: A{TS}| []; 30: A{TS}| []; A{TS}| -> 30; "},
      {"names that differ as text are different members",
       R"({"aid":"7","templates":{"24":{"sgi":"x"},"0024":{"sig":"A{TS}|"}}})", "unreadable"},
      {"a malformed record under a name that is not a tid",
       R"({"templates":{"x":{"sgi":1},"24":{"sig":"A{TS}|"}}})", "unreadable"},
      {"a record member twice under an out-of-range name",
       R"({"templates":{"4294967296":{"sig":"a","sig":"b"},"24":{"sig":"A{TS}|"}}})", "unreadable"},
      {"a number under a name that is not a tid", R"({"templates":{"x":5,"24":{"sig":"A{TS}|"}}})",
       "unreadable"},
      {"a valid record under a name that is not a tid is skipped",
       R"({"templates":{"x":{"sig":"q"},"24":{"sig":"A{TS}|"}}})", "24: A{TS}| []; A{TS}| -> 24; "},
      {"a malformed member replaced by a name that is not a tid",
       R"({"templates":{"x":[1,2,3],"24":{"sig":"A{TS}|"},"x":{"sig":"q"}}})",
       "24: A{TS}| []; A{TS}| -> 24; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parse_registry_file(c.text)), c.want) << c.text;
  }
}

TEST_F(TempRoot, SaveThenLoadRoundTrips) {
  TemplateRegistry sender;
  auto& set = sender.get_agent_templates(7);
  const uint32_t tid = set.add_template(kSig);
  set.last_values(tid) = {"0.C", "BQ", "0.1,kW", "D1m"};
  save_agent_templates(sender, 7, root_.string());
  const fs::path file = root_ / "00" / "00" / "7.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_text(file), qv::registry::render_registry_file(7, set));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_read, fs::perms::owner_read);

  TemplateRegistry receiver;
  load_agent_templates(receiver, 7, root_.string());
  const AgentTemplates* loaded = receiver.find_agent_templates(7);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->find_tid(kSig), 24u);
  EXPECT_EQ(*loaded->find_last_values(24), set.last_values(24));
  // The counter is not a member of the file; it comes back as the largest tid plus one.
  EXPECT_EQ(loaded->next_tid(), 25u);

  // Saving again replaces the file and leaves no temporary file behind.
  set.last_values(tid)[1] = "ZZ";
  save_agent_templates(sender, 7, root_.string());
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  // ZZ in base64, which shows that the second save wrote the changed value.
  EXPECT_NE(read_text(file).find(R"("Wlo=")"), std::string::npos);
}

TEST_F(TempRoot, AForkedChildNamesItsTemporaryFilesAfterItself) {
  TemplateRegistry reg;
  reg.get_agent_templates(8).add_template("a.{TS}|");
  save_agent_templates(reg, 8, root_.string());  // this process has saved: its id is known
  // Every temporary name this process could use next is taken, as if it were saving them all.
  const std::string file = registry_file_path(root_.string(), 8);
  const std::string taken = file + ".tmp." + std::to_string(::getpid()) + ".";
  // Takes numbers 0 to 999 under the parent's process id. A child that went on using the parent's
  // id would run into these names and lose its save.
  for (int n = 0; n < 1000; ++n) write_text(taken + std::to_string(n), "");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone. It leaves by _exit, so it does not run
  // TearDown, which would delete the directory that the parent is still using.
  if (child == 0) {
    reg.get_agent_templates(8).add_template("child.{TS}|");
    save_agent_templates(reg, 8, root_.string());
    ::_exit(read_text(file).find("child") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's save was lost";
}

TEST_F(TempRoot, LoadIsSkippedForKnownAgentsAndBadFiles) {
  const fs::path file = root_ / "00" / "00" / "9.json";
  write_text(file, R"({"templates":{"30":{"sig":"a.{TS}|"}}})");
  TemplateRegistry reg;
  // Asking for the set creates an empty one, and that is enough to make the agent known.
  reg.get_agent_templates(9);  // already known: the file is not read
  load_agent_templates(reg, 9, root_.string());
  EXPECT_FALSE(reg.find_agent_templates(9)->find_tid("a.{TS}|").has_value());

  write_text(file, "not json");
  TemplateRegistry fresh;
  load_agent_templates(fresh, 9, root_.string());
  // A failed load must not leave an empty set behind, as that would make the agent known and block
  // later loads.
  EXPECT_EQ(fresh.find_agent_templates(9), nullptr);

  // The next save overwrites the bad file.
  fresh.get_agent_templates(9).add_template("b.{TS}|");
  save_agent_templates(fresh, 9, root_.string());
  EXPECT_TRUE(parse_registry_file(read_text(file)).has_value());
}

// A save cut short leaves "<aid>.json.tmp.<pid>.<n>" behind. Loading the agent removes its
// temporary files older than a minute, whether or not its file exists; anything else stays.
TEST_F(TempRoot, LoadRemovesTheAgentsStaleTemporaryFiles) {
  const fs::path dir = root_ / "00" / "00";
  fs::create_directories(dir);
  // Taken from the file system's own clock, the one last_write_time expects. An hour is well past
  // the one-minute limit.
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Stray {
    const char* name;
    bool old;
    bool directory;
    bool stays;
  };
  // 18446744073709551615 is the largest 64-bit number, so the last part of a name may use that
  // whole range. Agents 70 and 17 catch a match on only the start or the end of the id 7.
  const Stray strays[] = {
      {"7.json.tmp.4242.0", true, false, false},
      {"7.json.tmp.1.18446744073709551615", true, false, false},
      {"7.json.tmp.4242.1", false, false, true},  // young: its save may be in flight
      {"70.json.tmp.4242.0", true, false, true},  // other agents'
      {"17.json.tmp.4242.0", true, false, true},
      {"8.json.tmp.4242.0", true, false, false},  // removed when agent 8 is loaded below
      {"7.json.tmp.4242", true, false, true},     // not the form of the library's names
      {"7.json.tmp.42x.0", true, false, true},
      {"7.json.tmp..0", true, false, true},
      {"7.json.tmp.4242.0.x", true, false, true},
      {"7.json.bak", true, false, true},
      {"7.json.tmp.4243.0", true, true, true},    // not a regular file
  };
  for (const Stray& s : strays) {
    const fs::path p = dir / s.name;
    if (s.directory) {
      fs::create_directory(p);
    } else {
      write_text(p, "{");
    }
    // Set after the write, which would otherwise make the file young again.
    if (s.old) fs::last_write_time(p, an_hour_ago);
  }
  write_text(dir / "7.json", R"({"templates":{"24":{"sig":"a.{TS}|"}}})");

  TemplateRegistry reg;
  load_agent_templates(reg, 7, root_.string());
  ASSERT_NE(reg.find_agent_templates(7), nullptr);
  load_agent_templates(reg, 8, root_.string());  // no file: the sweep runs all the same
  EXPECT_EQ(reg.find_agent_templates(8), nullptr);
  // Checked only after both loads, since the temporary file of agent 8 goes with the second one.
  for (const Stray& s : strays) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(fs::exists(dir / s.name), s.stays);
  }
  EXPECT_TRUE(fs::exists(dir / "7.json"));
}

TEST_F(TempRoot, NoRootNulRootAndUnwritableRootsTouchNothing) {
  TemplateRegistry reg;
  reg.get_agent_templates(3).add_template("a.{TS}|");
  save_agent_templates(reg, 3, std::nullopt);
  save_agent_templates(reg, 3, qv::registry::usable_registry_root(std::string_view("")));
  // The explicit length 2 keeps the NUL and the x; without it the literal would end at the NUL.
  // Cut there, the path would name root_ itself, which exists and could be written to.
  const std::string with_nul = root_.string() + std::string("\0x", 2);
  EXPECT_FALSE(qv::registry::usable_registry_root(std::string_view(with_nul)).has_value());
  EXPECT_TRUE(fs::is_empty(root_));

  // Roots that cannot hold the file: a path through a regular file, and the regular file itself
  // (permission bits would not stop a process running as root). The save fails quietly.
  const fs::path plain = root_ / "plain";
  write_text(plain, "x");
  for (const fs::path& unwritable : {plain / "sub", plain}) {
    SCOPED_TRACE(unwritable.string());
    save_agent_templates(reg, 3, unwritable.string());
    size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      (void)e;
      ++entries;
    }
    // The one entry is the plain file: the failed save left neither a directory nor a temporary
    // file.
    EXPECT_EQ(entries, 1u);
  }
  EXPECT_EQ(read_text(plain), "x");
}

}  // namespace
