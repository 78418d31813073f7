// What the tests of the vextil tool share: a fixture that runs the built tool as a program in a
// directory of its own (arguments, standard input in, both outputs and the exit status out)
// and small file helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vextil_test {

namespace fs = std::filesystem;

#ifdef VEXTIL_PATH
inline constexpr const char* kTool = VEXTIL_PATH;
#else
inline constexpr const char* kTool = nullptr;
#endif

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How often needle occurs in text.
inline size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

class Vextil : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool == nullptr) GTEST_SKIP() << "the tool is not built in this configuration";
    dir_ = fs::temp_directory_path() /
           ("vextil_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the tool with args and stdin, capturing both outputs and the exit status.
  ToolRun run(const std::vector<std::string>& args, std::string_view input = {}) const {
    write_file(path("stdin"), input);
    std::vector<std::string> words = {kTool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, path("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ToolRun r;
    if (posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ) == 0) {
      int wstatus = 0;
      if (time_limit_seconds_ <= 0) {
        ::waitpid(pid, &wstatus, 0);
      } else {
        // Polled, so that a run that hangs is ended and reported, not waited on for ever.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::seconds(time_limit_seconds_);
        while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
          if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "vextil still running after " << time_limit_seconds_ << " s";
            break;
          }
          ::usleep(2000);
        }
      }
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = read_file(path("stdout"));
    r.err = read_file(path("stderr"));
    return r;
  }

  fs::path dir_;
  int time_limit_seconds_ = 0;  // 0: run() waits as long as the tool runs
};

}  // namespace vextil_test
