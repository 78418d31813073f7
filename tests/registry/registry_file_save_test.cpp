// What a save puts at the file's path when something already stands there: a file or a link is
// replaced, a directory is left alone (as a rename over it would fail), and no temporary file
// is left behind either way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "registry/registry_file.h"

namespace {

namespace fs = std::filesystem;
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

}  // namespace
