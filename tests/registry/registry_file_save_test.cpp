// What a save puts at the file's path when something already stands there: a file or a link is
// replaced, a directory is left alone (as a rename over it would fail), and no temporary file
// is left behind either way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <string>

#include "registry/registry_file.h"

namespace {

namespace fs = std::filesystem;
using qv::registry::kMaxRegistryFileSize;
using qv::registry::load_agent_templates;
using qv::registry::render_registry_file;
using qv::registry::save_agent_templates;
using qv::registry::TemplateRegistry;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(RegistryFileSave, WhatStandsAtThePathBefore) {
  char tmpl[] = "/tmp/qv_save_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path dir = root / "00" / "00";
  fs::create_directories(dir);
  TemplateRegistry reg;
  for (const uint32_t aid : {1u, 2u, 3u}) reg.get_agent_templates(aid).add_template("a.{TS}|");

  std::ofstream(dir / "1.json") << "old";        // a file: replaced
  fs::create_directory(dir / "2.json");          // a directory: left alone
  std::ofstream(root / "target") << "target";    // a link: replaced itself, its target kept
  fs::create_symlink(root / "target", dir / "3.json");
  for (const uint32_t aid : {1u, 2u, 3u}) save_agent_templates(reg, aid, root.string());

  EXPECT_EQ(read_text(dir / "1.json"), render_registry_file(1, *reg.find_agent_templates(1)));
  EXPECT_TRUE(fs::is_directory(dir / "2.json"));
  EXPECT_FALSE(fs::is_symlink(dir / "3.json"));
  EXPECT_EQ(read_text(dir / "3.json"), render_registry_file(3, *reg.find_agent_templates(3)));
  EXPECT_EQ(read_text(root / "target"), "target");
  EXPECT_EQ(entries_in(dir), 3u);  // no temporary file left
  fs::remove_all(root);
}

// Runs fn, failing the whole program when it has not returned within five seconds: a load that
// waits on a FIFO must fail the test, not hang it.
void within_seconds(const std::function<void()>& fn) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "still running after 5 s";
    std::_Exit(1);
  }
}

// What stands at an agent's path instead of a plain file of a sane size: each is ignored on
// load (as an unreadable file), promptly, and a save never writes through a link.
TEST(RegistryFileSave, PlantedFilesAreNeitherFollowedNorRead) {
  char tmpl[] = "/tmp/qv_planted_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  TemplateRegistry source;
  source.get_agent_templates(7).add_template("a.{TS}|");
  const std::string valid = render_registry_file(7, *source.find_agent_templates(7));
  std::ofstream(outside / "7.json") << valid;

  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> plant;  // dir: ROOT/00/00, missing until planted
    bool loads;
  };
  const auto padded = [&](const fs::path& p, uint64_t size) {
    std::ofstream f(p, std::ios::binary);
    f << valid << std::string(size - valid.size(), ' ');
  };
  const Case cases[] = {
      {"a plain file loads", [&](const fs::path& d) { std::ofstream(d / "7.json") << valid; },
       true},
      {"the largest file read loads",
       [&](const fs::path& d) { padded(d / "7.json", kMaxRegistryFileSize); }, true},
      {"one byte more is not read",
       [&](const fs::path& d) { padded(d / "7.json", kMaxRegistryFileSize + 1); }, false},
      {"a link to a valid file",
       [&](const fs::path& d) { fs::create_symlink(outside / "7.json", d / "7.json"); }, false},
      {"a link to /dev/zero",
       [&](const fs::path& d) { fs::create_symlink("/dev/zero", d / "7.json"); }, false},
      {"a FIFO", [&](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "7.json").c_str(), 0600), 0); },
       false},
      {"a level that is a link",
       [&](const fs::path& d) {
         fs::remove(d);
         fs::create_directory_symlink(outside, d);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = base / std::to_string(n++);
    const fs::path dir = root / "00" / "00";
    fs::create_directories(dir);
    c.plant(dir);
    TemplateRegistry reg;
    within_seconds([&] { load_agent_templates(reg, 7, root.string()); });
    EXPECT_EQ(reg.find_agent_templates(7) != nullptr, c.loads);

    // A save after it: never through a link, and never waiting.
    reg.get_agent_templates(7).add_template("b.{TS}|");
    within_seconds([&] { save_agent_templates(reg, 7, root.string()); });
    EXPECT_EQ(read_text(outside / "7.json"), valid);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
  fs::remove_all(base);
}

// New directories are not open to others, whatever the umask.
TEST(RegistryFileSave, NewDirectoriesAreNotOpenToOthers) {
  char tmpl[] = "/tmp/qv_modes_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = fs::path(tmpl) / "root";
  TemplateRegistry reg;
  reg.get_agent_templates(7).add_template("a.{TS}|");
  const mode_t old_mask = ::umask(0);
  save_agent_templates(reg, 7, root.string());
  ::umask(old_mask);
  for (const fs::path& p : {root, root / "00", root / "00" / "00"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root / "00" / "00" / "7.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  fs::remove_all(tmpl);
}

// A root named through a link is the caller's choice: saves and loads go through it, and the
// levels below it are still made and found.
TEST(RegistryFileSave, RootNamedThroughALinkIsFollowed) {
  char tmpl[] = "/tmp/qv_root_link_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path real = fs::path(tmpl) / "real", link = fs::path(tmpl) / "link";
  fs::create_directory(real);
  fs::create_directory_symlink(real, link);
  TemplateRegistry reg;
  reg.get_agent_templates(7).add_template("a.{TS}|");
  save_agent_templates(reg, 7, link.string());
  reg.get_agent_templates(7).add_template("b.{TS}|");
  save_agent_templates(reg, 7, link.string());
  const std::string saved = render_registry_file(7, *reg.find_agent_templates(7));
  EXPECT_EQ(read_text(real / "00" / "00" / "7.json"), saved);
  TemplateRegistry loaded;
  load_agent_templates(loaded, 7, link.string());
  ASSERT_NE(loaded.find_agent_templates(7), nullptr);
  EXPECT_EQ(render_registry_file(7, *loaded.find_agent_templates(7)), saved);
  fs::remove_all(tmpl);
}

}  // namespace
