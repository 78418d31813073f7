// What the commands share: option parsing, opening inputs and outputs, error reporting and
// exit codes (0 success, 1 bad data or a failed run, 2 a usage error).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vextil {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct OptionDef {
  const char* name;  // long name without "--"
  char short_name;   // 0 when none
  bool takes_value;
};

class Args {
 public:
  // Parses argv[0..argc) (the words after the command name). "-h" and "--help" set help().
  // false with a message for an unknown option or a missing value.
  bool parse(int argc, char** argv, const std::vector<OptionDef>& options, std::string& error);

  bool help() const { return help_; }
  bool has(std::string_view name) const { return values_.count(std::string(name)) > 0; }
  std::string value(std::string_view name, std::string fallback = {}) const;
  // Every value given for a repeatable option, in command-line order.
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // The option's value as an unsigned integer in [min, max]; fallback when absent.
  // nullopt with a message when it is not such a number.
  std::optional<uint64_t> number(std::string_view name, uint64_t fallback, uint64_t min,
                                 uint64_t max, std::string& error) const;
  // The option's value as seconds above 0 (parse_seconds), fallback when it is absent, or
  // nullopt with "--NAME takes a number of seconds above 0, as 5 or 0.5".
  std::optional<double> seconds(std::string_view name, double fallback, std::string& error) const;

 private:
  bool help_ = false;
  std::map<std::string, std::string> values_;
  std::vector<std::pair<std::string, std::string>> given_;  // (name, value) in order
  std::vector<std::string> positional_;
};

// Prints "vextil <command>: <message>" on stderr.
void report(std::string_view command, std::string_view message);

// Seconds as a positive decimal number ("5", "0.5", at most 10^7); nullopt otherwise.
std::optional<double> parse_seconds(const std::string& text);

// Opens the input named by the positional arguments (none or "-": standard input).
// nullptr with a message when it cannot be opened or more than one is given.
std::FILE* open_input(const std::vector<std::string>& positional, std::string& name,
                      std::string& error);
// Whether bytes of in's file descriptor can be read without waiting (a pipe or terminal with
// nothing written yet gives false; a regular file always true).
bool input_waiting(std::FILE* in);

// Opens the output file (empty or "-": standard output).
std::FILE* open_output(const std::string& path, std::string& error);

// Version text of the library.
std::string library_version();

}  // namespace vextil
