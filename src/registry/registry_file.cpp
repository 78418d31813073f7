#include "registry/registry_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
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

// mkdir -p of dir, new directories 0750; failures are left to the caller's next step.
void make_dirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return;
    }
  }
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The directory of dir_len bytes at the start of path, in one system call when no part of its
// path is a symbolic link; -1 otherwise (a link anywhere, a missing level, a kernel without
// openat2, a path too long for the buffer), and the caller walks the levels one by one.
int open_dir_without_links(std::string_view path, size_t dir_len) {
#ifdef SYS_openat2
  char dir[4096];
  if (dir_len >= sizeof dir) return -1;
  std::memcpy(dir, path.data(), dir_len);
  dir[dir_len] = '\0';
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, dir, &how, sizeof how));
#else
  (void)path;
  (void)dir_len;
  return -1;
#endif
}

// Opens the directory that holds an agent's file, path's parent: the root as the caller named
// it (a link there is the caller's choice), then the two levels below it from the root's
// descriptor, never through a symbolic link, so a level replaced by a link is not followed.
// create: missing directories are made (0750). -1 when any of that fails.
int open_agent_dir(std::string_view path, bool create) {
  // path is ROOT/DD/DD/NAME: the root is everything before the last three slashes.
  const size_t name_at = path.rfind('/');
  if (name_at == std::string_view::npos || name_at < 6) return -1;
  // The usual case, a root without links whose levels exist, takes one call instead of six;
  // the walk below gives the same directory or none.
  if (const int fd = open_dir_without_links(path, name_at); fd >= 0) return fd;
  const size_t lower_at = name_at - 3, upper_at = name_at - 6;
  const std::string root(path.substr(0, upper_at == 0 ? 1 : upper_at));
  const int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = ::open(root.c_str(), dir_flags);
  if (fd < 0 && errno == ENOENT && create) {
    make_dirs(root);
    fd = ::open(root.c_str(), dir_flags);
  }
  for (const size_t at : {upper_at, lower_at}) {
    if (fd < 0) return -1;
    const std::string level(path.substr(at + 1, 2));
    int next = ::openat(fd, level.c_str(), dir_flags | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, level.c_str(), 0750) == 0 || errno == EEXIST) {
        next = ::openat(fd, level.c_str(), dir_flags | O_NOFOLLOW);
      }
    }
    ::close(fd);
    fd = next;
  }
  return fd;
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

// A temporary name unique to this writer, into tmp: the path, ".tmp.", the process id and a
// process-wide counter.
void temp_path_for(std::string_view path, std::string& tmp) {
  static std::atomic<uint64_t> counter{0};
  tmp.assign(path);
  tmp.append(".tmp.");
  append_decimal(tmp, static_cast<uint64_t>(writer_pid()));
  tmp.push_back('.');
  append_decimal(tmp, counter.fetch_add(1, std::memory_order_relaxed));
}

// Puts the written file tmp in place of path (both names in the directory dir), as a rename
// over path does. A rename over an
// existing file makes some file systems (ext4) write the new file's data out before the call
// returns, which costs more than all the rest of a save; exchanging the two names and removing
// the old file under the temporary name has the same effect without that wait. A path that
// does not exist yet, or a file system without exchanges, takes the plain rename. False when
// path is left as it was (tmp then still names the new file).
bool put_in_place(int dir, const char* tmp, const char* path) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(dir, tmp, dir, path, RENAME_EXCHANGE) == 0) {
    if (::unlinkat(dir, tmp, 0) == 0) return true;
    // path named what unlink cannot remove (a directory), which a rename would have refused:
    // exchange back.
    ::renameat2(dir, tmp, dir, path, RENAME_EXCHANGE);
    return false;
  }
#endif
  return ::renameat(dir, tmp, dir, path) == 0;
}

// Replaces the file at path by one holding bytes: written whole under a temporary name new to
// the directory (O_EXCL, never through a link), then put in its place.
void replace_file(const std::string& path, std::string_view bytes, std::string& tmp) {
  const Fd dir(open_agent_dir(path, /*create=*/true));
  if (!dir.ok()) return;
  const char* name = path.c_str() + path.rfind('/') + 1;
  temp_path_for(name, tmp);
  const int fd = ::openat(dir.get(), tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write_all(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || !put_in_place(dir.get(), tmp.c_str(), name)) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
  }
}

// The buffers of a thread's saves, reused from save to save.
struct SaveBuffers {
  std::string path;
  std::string tmp;
  std::string text;
  std::vector<uint32_t> tids;
};

// Not inlined: a shared library reaches thread-local data through a runtime call, paid here
// once per save rather than at every use.
[[gnu::noinline]] SaveBuffers& thread_save_buffers() {
  thread_local SaveBuffers buffers;
  return buffers;
}

// ---- reading -------------------------------------------------------------------------------

// The file at path when it is a regular file of at most kMaxRegistryFileSize bytes, opened
// as replace_file writes it: never through a link, and without waiting on a FIFO or a device.
std::optional<std::string> read_file(const std::string& path) {
  const Fd dir(open_agent_dir(path, /*create=*/false));
  if (!dir.ok()) return std::nullopt;
  const Fd fd(::openat(dir.get(), path.c_str() + path.rfind('/') + 1,
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxRegistryFileSize) {
    return std::nullopt;
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxRegistryFileSize) return std::nullopt;  // it grew while being read
  }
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
  std::string path;
  registry_file_path_into(root, aid, path);
  return path;
}

void registry_file_path_into(std::string_view root, uint32_t aid, std::string& path) {
  char digits[10];
  uint64_t v = aid;
  for (int i = 9; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  path.assign(root);
  join(path, std::string_view(digits, 2));
  join(path, std::string_view(digits + 2, 2));
  join(path, std::string_view());
  append_decimal(path, aid);
  path.append(".json");
}

std::string render_registry_file(uint32_t aid, const AgentTemplates& templates) {
  std::string out;
  std::vector<uint32_t> tids;
  render_registry_file_into(aid, templates, out, tids);
  return out;
}

void render_registry_file_into(uint32_t aid, const AgentTemplates& templates, std::string& out,
                               std::vector<uint32_t>& tids) {
  tids.clear();
  templates.signature_tids(tids);
  std::sort(tids.begin(), tids.end());

  out.assign("{\n  \"aid\": \"");
  append_decimal(out, aid);
  out.append("\",\n  \"templates\": ");
  if (tids.empty()) {
    out.append("{}\n}");
    return;
  }
  out.append("{\n");
  for (size_t i = 0; i < tids.size(); ++i) {
    const uint32_t tid = tids[i];
    const std::string& sig = *templates.find_signature(tid);
    out.append("    \"");
    append_decimal(out, tid);
    out.append("\": {\n      \"sig\": ");
    const bool utf8 = codec::is_valid_utf8(sig);
    codec::append_json_string(out, utf8 ? std::string_view(sig) : std::string_view());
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
  SaveBuffers& b = thread_save_buffers();
  registry_file_path_into(*root, aid, b.path);
  render_registry_file_into(aid, *set, b.text, b.tids);
  replace_file(b.path, b.text, b.tmp);
}

}  // namespace qv::registry
