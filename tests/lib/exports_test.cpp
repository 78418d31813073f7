// The shared library's dynamic symbol table: it exports exactly the qv_ functions of the public
// header and the interpreter module's entry, and needs nothing from the interpreter when it
// loads (no undefined interpreter symbol, no libpython among its needed libraries).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The output of a command, or a failed test when it cannot be run.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << "failed: " << command;
  return out;
}

// The names of `nm -D <flag>` lines, with their symbol type letters.
std::set<std::pair<char, std::string>> dynamic_symbols(const char* flag) {
  std::set<std::pair<char, std::string>> out;
  std::istringstream lines(run(std::string("nm -D ") + flag + " '" + QV_SHARED_LIBRARY + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string a, b, c;
    fields >> a >> b >> c;
    // Defined symbols come as "address type name", undefined ones as "type name".
    if (c.empty()) out.insert({b.empty() ? '?' : a[0], b});
    else out.insert({b[0], c});
  }
  return out;
}

// Every qv_ function the public header declares.
std::set<std::string> header_names() {
  std::ifstream header(QV_SOURCE_DIR "/include/quorvantelix_vextil.h");
  std::stringstream text;
  text << header.rdbuf();
  const std::string s = text.str();
  std::set<std::string> names;
  const std::regex decl(R"(QV_API[^;(]*\b(qv_[a-z0-9_]+)\s*\()");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), decl); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::string listed(const std::set<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += "\n  " + n;
  return s.empty() ? " none" : s;
}

TEST(Exports, ExactlyTheHeaderFunctionsAndTheModuleEntry) {
  std::set<std::string> expected = header_names();
  ASSERT_EQ(expected.size(), 33u) << "qv_ functions found in the header:" << listed(expected);
  expected.insert("PyInit_quorvantelix_vextil");

  std::set<std::string> exported;
  for (const auto& [type, name] : dynamic_symbols("--defined-only")) exported.insert(name);

  std::set<std::string> missing, extra;
  for (const auto& n : expected) {
    if (!exported.count(n)) missing.insert(n);
  }
  for (const auto& n : exported) {
    if (!expected.count(n)) extra.insert(n);
  }
  EXPECT_TRUE(missing.empty() && extra.empty())
      << "missing:" << listed(missing) << "\nextra:" << listed(extra);
}

TEST(Exports, NoUndefinedInterpreterSymbol) {
  std::set<std::string> bound_at_load;
  for (const auto& [type, name] : dynamic_symbols("--undefined-only")) {
    // "U": a strong reference the loader must resolve; weak ones ("w", "v") may stay unresolved.
    if (type == 'U' && (name.starts_with("Py") || name.starts_with("_Py"))) {
      bound_at_load.insert(name);
    }
  }
  EXPECT_TRUE(bound_at_load.empty()) << "interpreter symbols bound at load:" << listed(bound_at_load);
}

TEST(Exports, NotLinkedAgainstTheInterpreter) {
  const std::string dynamic = run(std::string("readelf -d '") + QV_SHARED_LIBRARY + "'");
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("libpython"), std::string::npos) << dynamic;
}

}  // namespace
