// Registry files on arbitrary bytes. parse_registry_file never crashes; a file that loads
// renders to a text that parses to the same set: the same signatures, last values and next tid
// per tid, and a signature map that finds, for every signature, a tid that has it (which one,
// when several share it, depends on the order of the members). The rendered text is a fixed
// point. A name given twice inside "templates" is one member at its first place with its last
// value: the file rewritten that way (by this target, with its own JSON reader) reads exactly as
// the file does, signature map included. Through the disk: load_agent_templates of the bytes as
// an agent's file installs what parse_registry_file gives, and save_agent_templates writes
// exactly the rendered text.
#include <stdlib.h>
#include <unistd.h>

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "codec/json_text.h"
#include "fuzz_helpers.h"
#include "registry/registry_file.h"
#include "registry/template_registry.h"

namespace {

using qv::registry::AgentTemplates;

constexpr uint32_t kAid = 1234567890;

// A registry root of this process, removed when the process ends (kept in a buffer without a
// destructor, so that it outlives the exit handler). It lives in memory (/dev/shm) where the
// machine has that: a disk file system flushes a file's data when it is truncated or renamed
// over, which made the disk most of this target's time.
const char* private_root() {
  static char root[] = "/dev/shm/qv_fuzz_registry_XXXXXX";
  static const bool made = [] {
    if (::mkdtemp(root) == nullptr) {
      std::strcpy(root, "/tmp/qv_fuzz_registry_XXXXXX");  // shorter: fits
      QV_FUZZ_CHECK(::mkdtemp(root) != nullptr);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return true;
  }();
  (void)made;
  return root;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(),
                                                                 static_cast<std::streamsize>(text.size()));
}

bool same_templates(const AgentTemplates& a, const AgentTemplates& b) {
  if (a.next_tid() != b.next_tid() || a.sig_by_tid() != b.sig_by_tid()) return false;
  if (a.last_vals_by_tid() != b.last_vals_by_tid()) return false;
  // Each signature finds a tid that has it; no other signature is mapped.
  if (b.tid_by_sig().size() > b.sig_by_tid().size()) return false;
  for (const auto& [sig, tid] : b.tid_by_sig()) {
    const std::string* has = b.find_signature(tid);
    if (has == nullptr || *has != sig) return false;
  }
  for (const auto& [tid, sig] : b.sig_by_tid()) {
    if (!b.find_tid(sig)) return false;
  }
  return true;
}

// "templates" with each repeated name kept once, at its first place, with its last value.
std::string without_repeats(simdjson::dom::object templates, bool& repeated) {
  std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
  std::map<std::string_view, size_t> place;
  for (simdjson::dom::key_value_pair kv : templates) {
    const auto [it, inserted] = place.emplace(kv.key, members.size());
    if (inserted) {
      members.emplace_back(kv.key, kv.value);
    } else {
      members[it->second].second = kv.value;
      repeated = true;
    }
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ",";
    qv::codec::append_json_string(out, name);
    out += ":" + simdjson::to_string(value);
  }
  return out + "}";
}

// The file rewritten without repeated names in its "templates" (object or array form); nullopt
// when it is not JSON or repeats no name there.
std::optional<std::string> rewritten_without_repeats(std::string_view text) {
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root)) return std::nullopt;
  bool repeated = false;
  std::string out;
  simdjson::dom::object templates;
  if (root.is_object()) {
    out = "{";
    for (simdjson::dom::key_value_pair kv : simdjson::dom::object(root)) {
      if (out.size() > 1) out += ",";
      qv::codec::append_json_string(out, kv.key);
      out += ":";
      out += kv.key == "templates" && !kv.value.get_object().get(templates)
                 ? without_repeats(templates, repeated)
                 : simdjson::to_string(kv.value);
    }
    out += "}";
  } else if (root.is_array()) {
    out = "[";
    size_t i = 0;
    for (simdjson::dom::element v : simdjson::dom::array(root)) {
      if (i > 0) out += ",";
      out += i++ == 1 && !v.get_object().get(templates) ? without_repeats(templates, repeated)
                                                        : simdjson::to_string(v);
    }
    out += "]";
  } else {
    return std::nullopt;
  }
  if (!repeated) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto set = qv::registry::parse_registry_file(text);

  if (const auto once = rewritten_without_repeats(text)) {
    const auto same = qv::registry::parse_registry_file(*once);
    QV_FUZZ_CHECK(same.has_value() == set.has_value());
    if (set) {
      QV_FUZZ_CHECK(same->next_tid() == set->next_tid() && same->sig_by_tid() == set->sig_by_tid());
      QV_FUZZ_CHECK(same->tid_by_sig() == set->tid_by_sig());
      QV_FUZZ_CHECK(same->last_vals_by_tid() == set->last_vals_by_tid());
    }
  }

  // The disk costs a dozen system calls: it is taken for every file that loads and for one in
  // eight of the others.
  if (!set && size % 8 != 0) return 0;
  const std::string path = qv::registry::registry_file_path(private_root(), kAid);
  write_text(path, text);
  qv::registry::TemplateRegistry registry;
  qv::registry::load_agent_templates(registry, kAid, private_root());
  const AgentTemplates* loaded = registry.find_agent_templates(kAid);
  QV_FUZZ_CHECK((loaded != nullptr) == set.has_value());
  if (!set) return 0;

  const std::string rendered = qv::registry::render_registry_file(kAid, *set);
  QV_FUZZ_CHECK(qv::registry::render_registry_file(kAid, *loaded) == rendered);
  const auto again = qv::registry::parse_registry_file(rendered);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(same_templates(*set, *again));
  QV_FUZZ_CHECK(qv::registry::render_registry_file(kAid, *again) == rendered);

  qv::registry::save_agent_templates(registry, kAid, private_root());
  QV_FUZZ_CHECK(read_text(path) == rendered);
  return 0;
}
