#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vextil {
namespace {

std::string failure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Writes bytes to a new temporary file beside path and returns its name ("" on failure).
std::string write_temporary(const std::string& path, std::string_view bytes, std::string& error) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = failure("cannot write", tmp);
    return {};
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = failure("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return {};
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    error = failure("cannot write", tmp);
    ::unlink(tmp.c_str());
    return {};
  }
  return tmp;
}

}  // namespace

bool replace_file(const std::string& path, std::string_view bytes, std::string& error) {
  const std::string tmp = write_temporary(path, bytes, error);
  if (tmp.empty()) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = failure("cannot replace", path);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool create_file(const std::string& path, std::string_view bytes, bool* existed,
                 std::string& error) {
  *existed = false;
  const std::string tmp = write_temporary(path, bytes, error);
  if (tmp.empty()) return false;
  // link() refuses an existing name, so of two processes creating the file one wins whole.
  const int r = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (r == 0) return true;
  if (link_errno == EEXIST) {
    *existed = true;
    return false;
  }
  errno = link_errno;
  error = failure("cannot create", path);
  return false;
}

std::optional<std::string> read_state_file(const std::string& path, size_t max_bytes,
                                           bool* missing, std::string& error) {
  *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
    } else {
      error = failure("cannot read", path);
    }
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = failure("cannot read", path);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > max_bytes) {
      error = path + " is larger than the " + std::to_string(max_bytes) +
              " bytes such a file can hold";
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace vextil
