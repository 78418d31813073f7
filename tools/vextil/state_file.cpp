/*
 * Works on names relative to an open directory descriptor. The functions that take a path split
 * it, open the parent directory and carry on with that descriptor, so a directory renamed midway
 * does not send the later steps elsewhere. Writing first fills a temporary name, and the last step
 * alone touches the real one: a rename to replace it, a hard link to create it. Reading opens
 * first and then checks type and size on the descriptor. Messages take their reason from errno, so
 * they are built before any cleanup call can change it.
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vextil {
namespace {

// Reads errno as it stands, so call it right after the failing call, before a close() or
// unlinkat().
std::string failure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The directory part of path ("." when there is none) and its last name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  // "a/b" gives {"a", "b"}, "/b" gives {"/", "b"} and "b" gives {".", "b"}. The root needs its own
  // case because the part before its slash is empty.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int open_parent(const std::string& path, std::string& name) {
  auto [dir, last] = split_path(path);
  // Set before the open, so name is filled even when -1 is returned.
  name = std::move(last);
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Writes bytes to a new temporary file beside name in dir and returns its name ("" on
// failure). The name is created new: a stale file or a link planted under it is removed (not
// followed) and the creation tried once more.
std::string write_temporary(int dir, const std::string& name, std::string_view bytes,
                            const std::string& shown, std::string& error) {
  static std::atomic<uint64_t> counter{0};
  // The process id keeps processes apart and the counter keeps calls within one process apart, as
  // in "name.tmp.1234.0". A name can still be taken when an earlier process with the same id left
  // its file behind.
  const std::string tmp = name + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  const std::string tmp_shown = shown + tmp.substr(name.size());
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, tmp.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST && ::unlinkat(dir, tmp.c_str(), 0) == 0) {
    fd = ::openat(dir, tmp.c_str(), kFlags, 0644);
  }
  if (fd < 0) {
    error = failure("cannot write", tmp_shown);
    return {};
  }
  // write() may take only part of the bytes, so the loop goes on from done. A result of 0 counts
  // as a failure, as retrying it could loop forever. Empty bytes skip the loop and leave an empty
  // file.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = failure("cannot write", tmp_shown);
      ::close(fd);
      ::unlinkat(dir, tmp.c_str(), 0);
      return {};
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file must not take the real name
  // before this succeeds.
  if (::close(fd) != 0) {
    error = failure("cannot write", tmp_shown);
    ::unlinkat(dir, tmp.c_str(), 0);
    return {};
  }
  return tmp;
}

}  // namespace

int open_directory_below(const std::string& root, std::string_view below, bool create) {
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = ::open(root.c_str(), kDir);
  while (fd >= 0 && !below.empty()) {
    const size_t slash = below.find('/');
    // For "00/17" the first round opens "00" and leaves "17"; the second opens "17" and leaves
    // nothing, which ends the loop.
    const std::string level(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view() : below.substr(slash + 1);
    int next = ::openat(fd, level.c_str(), kDir | O_NOFOLLOW);
    // EEXIST means that another process made the level since the first try. The second open still
    // refuses a link standing there.
    if (next < 0 && errno == ENOENT && create &&
        (::mkdirat(fd, level.c_str(), 0750) == 0 || errno == EEXIST)) {
      next = ::openat(fd, level.c_str(), kDir | O_NOFOLLOW);
    }
    // close() may change errno, and the caller needs the reason openat() failed. A failed level
    // makes fd -1, which ends the walk.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fd = next;
  }
  return fd;
}

bool replace_file_at(int dir, const std::string& name, std::string_view bytes,
                     const std::string& shown, std::string& error) {
  const std::string tmp = write_temporary(dir, name, bytes, shown, error);
  if (tmp.empty()) return false;
  // rename replaces whatever stands at the name, a link included, without following it.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    error = failure("cannot replace", shown);
    ::unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  return true;
}

bool replace_file(const std::string& path, std::string_view bytes, std::string& error) {
  std::string name;
  const Fd dir(open_parent(path, name));
  if (dir.get() < 0) {
    error = failure("cannot write", path);
    return false;
  }
  return replace_file_at(dir.get(), name, bytes, path, error);
}

bool create_file(const std::string& path, std::string_view bytes, bool* existed,
                 std::string& error) {
  *existed = false;
  std::string name;
  const Fd dir(open_parent(path, name));
  if (dir.get() < 0) {
    error = failure("cannot create", path);
    return false;
  }
  const std::string tmp = write_temporary(dir.get(), name, bytes, path, error);
  if (tmp.empty()) return false;
  // linkat() refuses an existing name, so of two processes creating the file one wins whole.
  const int r = ::linkat(dir.get(), tmp.c_str(), dir.get(), name.c_str(), 0);
  // Kept because the unlink below may overwrite it. The temporary name goes in both cases: after a
  // successful link the contents live on under the real name.
  const int link_errno = errno;
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  if (r == 0) return true;
  // error is left alone here, so *existed is what tells this case from a failure.
  if (link_errno == EEXIST) {
    *existed = true;
    return false;
  }
  errno = link_errno;
  error = failure("cannot create", path);
  return false;
}

std::optional<std::string> read_state_file_at(int dir, const std::string& name, size_t max_bytes,
                                              bool* missing, const std::string& shown,
                                              std::string& error) {
  *missing = false;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const Fd fd(::openat(dir, name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      *missing = true;
    } else if (errno == ELOOP) {
      error = shown + " is a symbolic link, which is not followed: replace it by the file";
    } else {
      error = failure("cannot read", shown);
    }
    return std::nullopt;
  }
  struct stat st {};
  // Asked of the open descriptor, not of the name, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = shown + " is not a regular file";
    return std::nullopt;
  }
  const auto too_large = [&] {
    error = shown + " is larger than the " + std::to_string(max_bytes) +
            " bytes such a file can hold";
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    too_large();
    return std::nullopt;
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = failure("cannot read", shown);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked again because the file may grow after fstat(). At most one buffer of 4096 bytes is
    // held beyond the limit.
    if (bytes.size() > max_bytes) {
      too_large();
      return std::nullopt;
    }
  }
  return bytes;
}

std::optional<std::string> read_state_file(const std::string& path, size_t max_bytes,
                                           bool* missing, std::string& error) {
  std::string name;
  const Fd dir(open_parent(path, name));
  // A parent directory that does not exist counts as a missing file, without a message.
  if (dir.get() < 0) {
    *missing = errno == ENOENT;
    if (!*missing) error = failure("cannot read", path);
    return std::nullopt;
  }
  return read_state_file_at(dir.get(), name, max_bytes, missing, path, error);
}

}  // namespace vextil
