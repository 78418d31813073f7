#include "registry/registry_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "codec/base64.h"
#include "codec/json_record.h"
#include "codec/json_text.h"
#include "codec/utf8.h"
#include "registry/temporary_sweeper.h"

namespace qv::registry {
namespace {

// ---- path ----------------------------------------------------------------------------------

void join(std::string& path, std::string_view part) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(part);
}

std::string_view parent_dir(std::string_view path) { return path.substr(0, path.rfind('/')); }

// ---- writing -------------------------------------------------------------------------------

void append_decimal(std::string& out, uint64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes all bytes, retrying interrupted and partial writes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// mkdir -p of dir (0777 before the mask); failures are left to the caller's next step.
void make_dirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return;
    }
  }
}

// The process id, asked of the system once per process (a fork child asks again), so that a
// save costs no system call beyond its open, write, close and rename.
std::atomic<pid_t> g_pid{0};

pid_t writer_pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int registered =
        ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
    (void)registered;
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// A temporary name unique to this writer: process id plus a process-wide counter.
std::string temp_path_for(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp = path;
  tmp.append(".tmp.");
  append_decimal(tmp, static_cast<uint64_t>(writer_pid()));
  tmp.push_back('.');
  append_decimal(tmp, counter.fetch_add(1, std::memory_order_relaxed));
  return tmp;
}

void replace_file(const std::string& path, std::string_view bytes) {
  const std::string tmp = temp_path_for(path);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, 0666);
  if (fd < 0 && errno == ENOENT) {  // the directory is missing: create it once, then retry
    make_dirs(std::string(parent_dir(path)));
    fd = ::open(tmp.c_str(), flags, 0666);
  }
  if (fd < 0) return;
  const bool written = write_all(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// ---- reading -------------------------------------------------------------------------------

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// A member name of "templates": decimal digits with an optional "+", at most 4294967295.
std::optional<uint32_t> parse_tid_name(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

constexpr std::array<std::string_view, 2> kDiskNames = {"aid", "templates"};
constexpr std::array<std::string_view, 2> kTemplateNames = {"sig", "last_vals_bin"};

// One member of "templates" as the reading rules see it.
struct TemplatesMember {
  std::string_view name;
  simdjson::dom::element value;
};

// The members of "templates": one per name (names compared as text, so "24" and "+24" differ),
// at the place where the name first appears, holding the value of its last appearance.
std::vector<TemplatesMember> unique_members(simdjson::dom::object object) {
  std::vector<TemplatesMember> members;
  members.reserve(object.size());
  absl::flat_hash_map<std::string_view, size_t, SignatureHash, SignatureEq> place;
  place.reserve(object.size());
  for (simdjson::dom::key_value_pair kv : object) {
    const auto [it, inserted] = place.try_emplace(kv.key, members.size());
    if (inserted) {
      members.push_back({kv.key, kv.value});
    } else {
      members[it->second].value = kv.value;
    }
  }
  return members;
}

// A RegistryTemplateDisk, checked but not yet decoded.
struct TemplateDisk {
  std::string_view sig;
  bool has_values = false;
  simdjson::dom::array values;  // every element a string
};

// Reads one "templates" value; false when it is not a valid RegistryTemplateDisk (not a record,
// a member given twice, no "sig", a value of the wrong type).
bool read_template_disk(simdjson::dom::element value, TemplateDisk& out) {
  std::array<simdjson::dom::element, 2> rec;
  std::array<bool, 2> given{};
  if (!codec::read_record(value, kTemplateNames, rec, given)) return false;
  if (!given[0] || rec[0].get_string().get(out.sig)) return false;
  out.has_values = given[1];
  if (!given[1]) return true;
  if (rec[1].get_array().get(out.values)) return false;
  for (simdjson::dom::element v : out.values) {
    if (!v.is_string()) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> usable_registry_root(std::optional<std::string_view> root) {
  if (!root || root->empty() || root->find('\0') != std::string_view::npos) return std::nullopt;
  return root;
}

std::string registry_file_path(std::string_view root, uint32_t aid) {
  char digits[11];
  uint64_t v = aid;
  for (int i = 9; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  std::string path(root);
  join(path, std::string_view(digits, 2));
  join(path, std::string_view(digits + 2, 2));
  std::string file;
  append_decimal(file, aid);
  file.append(".json");
  join(path, file);
  return path;
}

std::string render_registry_file(uint32_t aid, const AgentTemplates& templates) {
  std::vector<uint32_t> tids;
  tids.reserve(templates.sig_by_tid().size());
  for (const auto& [tid, sig] : templates.sig_by_tid()) tids.push_back(tid);
  std::sort(tids.begin(), tids.end());

  std::string out = "{\n  \"aid\": \"";
  append_decimal(out, aid);
  out.append("\",\n  \"templates\": ");
  if (tids.empty()) {
    out.append("{}\n}");
    return out;
  }
  out.append("{\n");
  for (size_t i = 0; i < tids.size(); ++i) {
    const uint32_t tid = tids[i];
    const std::string& sig = templates.sig_by_tid().find(tid)->second;
    out.append("    \"");
    append_decimal(out, tid);
    out.append("\": {\n      \"sig\": ");
    codec::append_json_string(out, codec::is_valid_utf8(sig) ? std::string_view(sig) : std::string_view());
    out.append(",\n      \"last_vals_bin\": ");
    const ValueList* vals = templates.find_last_values(tid);
    if (vals == nullptr || vals->empty()) {
      out.append("[]");
    } else {
      out.append("[\n");
      for (size_t j = 0; j < vals->size(); ++j) {
        out.append("        \"");
        codec::base64_encode_append((*vals)[j], out);
        out.append(j + 1 < vals->size() ? "\",\n" : "\"\n");
      }
      out.append("      ]");
    }
    out.append(i + 1 < tids.size() ? "\n    },\n" : "\n    }\n");
  }
  out.append("  }\n}");
  return out;
}

std::optional<AgentTemplates> parse_registry_file(std::string_view text) {
  // The whole file is a RegistryDisk, "templates" an object ...
  const auto root = codec::parse_json(text, codec::JsonPurpose::kRegistryFile);
  if (!root) return std::nullopt;
  std::array<simdjson::dom::element, 2> disk;
  std::array<bool, 2> disk_given{};
  if (!codec::read_record(*root, kDiskNames, disk, disk_given)) return std::nullopt;
  if (disk_given[0] && !disk[0].is_string()) return std::nullopt;
  if (!disk_given[1]) return std::nullopt;  // nothing to load
  simdjson::dom::object object;
  if (disk[1].get_object().get(object)) return std::nullopt;

  // ... each of whose remaining members is a RegistryTemplateDisk, whatever its name ...
  const std::vector<TemplatesMember> members = unique_members(object);
  std::vector<TemplateDisk> records(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (!read_template_disk(members[i].value, records[i])) return std::nullopt;
  }

  // ... and only then are the members named by a tid taken, in order.
  AgentTemplates set;
  bool accepted = false;
  std::string decoded;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto tid = parse_tid_name(members[i].name);
    if (!tid) continue;  // not a tid: the member is skipped
    const TemplateDisk& rec = records[i];
    ValueList list;
    if (rec.has_values) {
      for (simdjson::dom::element v : rec.values) {
        // read_template_disk checked that every element is a string.
        if (codec::base64_decode_into(v.get_string().value_unsafe(), decoded)) {
          list.push_back(decoded);
        }
      }
    }

    set.record_signature(*tid, rec.sig);
    // A Template without slots has nothing to miss: it gets its (empty) list, so the receiver
    // can rebuild its HEART frames after a reload. A Template with slots and no value has no
    // list, also when an earlier member for the same tid gave one: the later member replaces it.
    if (!list.empty() || rec.sig.find('\x01') == std::string_view::npos) {
      set.set_last_values(*tid, std::move(list));
    } else {
      set.drop_last_values(*tid);
    }
    const uint32_t after = *tid == kLastTid ? kLastTid : *tid + 1;
    set.set_next_tid(std::max(set.next_tid(), after));
    accepted = true;
  }
  if (!accepted) return std::nullopt;
  return set;
}

void load_agent_templates(TemplateRegistry& registry, uint32_t aid,
                          std::optional<std::string_view> root) {
  if (!root || root->empty() || registry.find_agent_templates(aid) != nullptr) return;
  const std::string path = registry_file_path(*root, aid);
  process_temporary_sweeper().sweep(path);
  const auto text = read_file(path);
  if (!text) return;
  auto set = parse_registry_file(*text);
  if (set) registry.install_agent_templates(aid, std::move(*set));
}

void save_agent_templates(const TemplateRegistry& registry, uint32_t aid,
                          std::optional<std::string_view> root) {
  if (!root || root->empty()) return;
  const AgentTemplates* set = registry.find_agent_templates(aid);
  if (set == nullptr) return;
  replace_file(registry_file_path(*root, aid), render_registry_file(aid, *set));
}

}  // namespace qv::registry
