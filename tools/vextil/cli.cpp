/*
 * Splits a command's words into options and positional arguments, then serves typed lookups on the
 * result and opens the streams the command works on. Args::parse() must run first, as the lookups
 * only read what it stored. Problems with what the user typed come back as a message in an error
 * string and a false, nullptr or nullopt result; nothing here prints them except report(), which
 * the caller invokes.
 */
#include "cli.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "quorvantelix_vextil.h"

namespace vextil {

bool Args::parse(int argc, char** argv, const std::vector<OptionDef>& options, std::string& error) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    // Help does not end the parsing, so a bad option after it still makes parse() fail.
    if (word == "-h" || word == "--help") {
      help_ = true;
      continue;
    }
    // A lone "-" counts as positional because open_input() reads it as standard input.
    if (word == "-" || word.empty() || word[0] != '-') {
      positional_.emplace_back(word);
      continue;
    }
    std::string_view name;
    std::optional<std::string_view> inline_value;
    const OptionDef* option = nullptr;
    if (word.starts_with("--")) {
      name = word.substr(2);
      // Splits at the first "=", so a value may hold more of them: "--a=b=c" gives name "a" and
      // value "b=c".
      if (const size_t eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      for (const auto& s : options) {
        if (name == s.name) option = &s;
      }
    } else if (word.size() == 2) {
      for (const auto& s : options) {
        if (s.short_name != 0 && word[1] == s.short_name) option = &s;
      }
    }
    if (option == nullptr) {
      error = "unknown option " + std::string(word);
      return false;
    }
    std::string value;
    if (option->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argc) {
        // The next word is taken whatever it looks like, so a value may begin with "-".
        value = argv[++i];
      } else {
        error = "option --" + std::string(option->name) + " needs a value";
        return false;
      }
    } else if (inline_value) {
      error = "option --" + std::string(option->name) + " takes no value";
      return false;
    }
    // given_ keeps every occurrence for values(), while values_ keeps the last one for the other
    // lookups. A flag is stored with an empty value, which is what makes has() true. The copy into
    // given_ must come before value is moved away.
    given_.emplace_back(option->name, value);
    values_[option->name] = std::move(value);
  }
  return true;
}

std::string Args::value(std::string_view name, std::string fallback) const {
  const auto it = values_.find(std::string(name));
  return it != values_.end() ? it->second : fallback;
}

std::vector<std::string> Args::values(std::string_view name) const {
  std::vector<std::string> all;
  for (const auto& [n, v] : given_) {
    if (n == name) all.push_back(v);
  }
  return all;
}

std::optional<uint64_t> Args::number(std::string_view name, uint64_t fallback, uint64_t min,
                                     uint64_t max, std::string& error) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) return fallback;
  const std::string& text = it->second;
  uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer check refuses trailing text such as "12x"; from_chars itself refuses a sign or
  // leading blank and reports overflow through ec. The fallback above is returned without a range
  // check.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min || v > max) {
    error = "--" + std::string(name) + " must be a whole number from " + std::to_string(min) +
            " to " + std::to_string(max) + ", not \"" + text + "\"";
    return std::nullopt;
  }
  return v;
}

std::optional<double> Args::seconds(std::string_view name, double fallback,
                                    std::string& error) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) return fallback;
  const auto v = parse_seconds(it->second);
  if (!v) error = "--" + std::string(name) + " takes a number of seconds above 0, as 5 or 0.5";
  return v;
}

void report(std::string_view command, std::string_view message) {
  // Views need not end in a zero byte, so their lengths are passed along.
  std::fprintf(stderr, "vextil %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(message.size()), message.data());
}

std::FILE* open_input(const std::vector<std::string>& positional, std::string& name,
                      std::string& error) {
  if (positional.size() > 1) {
    error = "give one input file at most";
    return nullptr;
  }
  // The result may be stdin itself, which a caller that closes its input has to tell apart from a
  // file opened here.
  if (positional.empty() || positional[0] == "-") {
    name = "<stdin>";
    return stdin;
  }
  name = positional[0];
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) error = "cannot open " + name + ": " + std::strerror(errno);
  return f;
}

bool input_waiting(std::FILE* in) {
  pollfd p{::fileno(in), POLLIN, 0};
  // With a timeout of 0 poll returns at once. A closed pipe also counts as waiting, since a read
  // would then return end of file without blocking.
  return ::poll(&p, 1, 0) != 0;
}

std::FILE* open_output(const std::string& path, std::string& error) {
  if (path.empty() || path == "-") return stdout;
  // Opening with "wb" empties a file that already exists.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) error = "cannot write " + path + ": " + std::strerror(errno);
  return f;
}

std::string library_version() {
  char v[32] = {};
  return qv_vextil_version(v, sizeof v) == 1 ? v : "unknown";
}

std::optional<double> parse_seconds(const std::string& text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Written as !(v > 0) so that "nan", which from_chars accepts, is refused too; "inf" fails the
  // upper limit.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(v > 0) || v > 1e7) {
    return std::nullopt;
  }
  return v;
}

}  // namespace vextil
