/*
 * Opens a registry directory in a fixed order: check or create the path, settle from the marker
 * file which side it serves, then take a lock that the returned RegistryDir holds until it is
 * destroyed. open() may create the directory and its marker, while open_existing() creates neither
 * and accepts a directory without a marker. A failure on the way gives nullptr and a message in
 * error. The remaining functions turn a sender's name or an agent id into a path below a registry
 * root.
 */
#include "registry_dir.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "state_file.h"

namespace vextil {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerHead = "vextil registry directory\n";

// Used both to write a marker and to recognise one, so the two cannot drift apart. A change here
// makes the markers already on disk count as damaged.
std::string marker_text(RegistrySide side) {
  return std::string(kMarkerHead) + "side: " + side_name(side) + "\n";
}

std::string marker_path(const std::string& dir) {
  return (fs::path(dir) / kRegistryMarkerName).string();
}

// The side a marker file names. nullopt with a message for any other content.
std::optional<RegistrySide> parse_marker(const std::string& path, std::string_view text,
                                         std::string& error) {
  // The whole file is compared, so an extra line, a CRLF ending or a missing last newline is
  // damage too.
  for (const RegistrySide side : {RegistrySide::kSender, RegistrySide::kReceiver}) {
    if (text == marker_text(side)) return side;
  }
  error = path +
          " is damaged: it must hold the two lines \"vextil registry directory\" and "
          "\"side: sender\" (or \"side: receiver\"); repair it, or delete it so that the next run "
          "marks the directory for its own side";
  return std::nullopt;
}

// The directory checks shared by both ways of opening it.
bool usable_directory(const std::string& path, bool create, std::string& error) {
  if (path.empty()) {
    error = "--registry needs a directory name";
    return false;
  }
  if (!simdjson::validate_utf8(path.data(), path.size())) {
    error = "the registry directory name " + path +
            " is not valid UTF-8, and the library keeps no files under such a name";
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing path may go on to creation. Other errors, such as a parent that may not be
    // searched, are reported even when create is set.
    if (errno != ENOENT || !create) {
      error = "cannot use the registry directory " + path + ": " + std::strerror(errno);
      return false;
    }
    // mkdir -p, new levels 0750: registry files are nobody else's business.
    for (size_t at = 1; at <= path.size(); ++at) {
      // A level ends at each "/" and at the end of the path: "a/b" makes "a" at 1 and "a/b" at 3.
      // Starting at 1 keeps the leading "/" of an absolute path from giving an empty level.
      if (at < path.size() && path[at] != '/') continue;
      const std::string level = path.substr(0, at);
      // EEXIST is normal here: upper levels are often there already, and another process may
      // create the same one at this moment.
      if (::mkdir(level.c_str(), 0750) != 0 && errno != EEXIST) {
        error = "cannot create the registry directory " + path + ": " + std::strerror(errno);
        return false;
      }
    }
  } else if (!S_ISDIR(st.st_mode)) {
    error = "the registry directory " + path + " is not a directory";
    return false;
  }
  if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
    error = "cannot use the registry directory " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Takes the directory's lock; -1 with a message when it is held elsewhere or fails.
int lock_directory(const std::string& path, std::string& error) {
  // The lock belongs to the open file description, so a descriptor inherited across exec would
  // keep it held after this process closed its own. O_CLOEXEC prevents that.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the registry directory " + path + ": " + std::strerror(errno);
    return -1;
  }
  // LOCK_NB makes a busy directory fail at once instead of waiting. The kernel drops the lock when
  // the process ends, even by a crash, so no stale lock needs clearing.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK
                ? "the registry directory " + path +
                      " is in use by another vextil process (one sender or one receiver at a "
                      "time may use a registry directory)"
                : "cannot lock the registry directory " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// If the directory cannot be opened for listing, ec takes the error, the loop has no entries and
// the answer is false.
bool holds_anything_but_the_marker(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    if (entry.path().filename() != kRegistryMarkerName) return true;
  }
  return false;
}

}  // namespace

// These words are part of the marker file's format as well as of messages.
const char* side_name(RegistrySide side) {
  return side == RegistrySide::kSender ? "sender" : "receiver";
}

std::unique_ptr<RegistryDir> RegistryDir::open(const std::string& path, RegistrySide side,
                                               std::string* note, std::string& error) {
  if (!usable_directory(path, true, error)) return nullptr;
  const std::string marker = marker_path(path);
  bool missing = false;
  auto text = read_state_file(marker, 4096, &missing, error);
  if (missing) {
    // Asked before the marker is created, and used only to decide whether the caller gets a note:
    // a new or empty directory is marked silently.
    const bool had_files = holds_anything_but_the_marker(path);
    bool existed = false;
    if (create_file(marker, marker_text(side), &existed, error)) {
      if (had_files && note != nullptr) {
        *note = "the registry directory " + path + " had no side marker; it is now marked as a " +
                side_name(side) + "'s (" + marker + ")";
      }
      text = marker_text(side);
    } else if (existed) {  // another process marked it just now
      // The other process may have marked it for the other side, so its text is read and goes
      // through the same checks as an old marker.
      text = read_state_file(marker, 4096, &missing, error);
    } else {
      error = "cannot use the registry directory " + path + ": " + error;
      return nullptr;
    }
  }
  if (!text) return nullptr;
  const auto found = parse_marker(marker, *text, error);
  if (!found) return nullptr;
  if (*found != side) {
    error = "the registry directory " + path + " belongs to a " + side_name(*found) + " (" +
            marker + "), not to a " + side_name(side) +
            ": a sender and a receiver keep different templates, so give each a directory of "
            "its own";
    return nullptr;
  }
  const int fd = lock_directory(path, error);
  if (fd < 0) return nullptr;
  // The constructor is private, so make_unique cannot reach it. From here the object owns fd.
  return std::unique_ptr<RegistryDir>(new RegistryDir(path, side, fd));
}

std::unique_ptr<RegistryDir> RegistryDir::open_existing(const std::string& path,
                                                        std::string& error) {
  if (!usable_directory(path, false, error)) return nullptr;
  const std::string marker = marker_path(path);
  bool missing = false;
  std::optional<RegistrySide> side;
  if (const auto text = read_state_file(marker, 4096, &missing, error)) {
    side = parse_marker(marker, *text, error);
    if (!side) return nullptr;
  } else if (!missing) {
    // The marker is there but could not be read. Only a truly missing one leaves side empty and
    // lets the opening go on.
    return nullptr;
  }
  const int fd = lock_directory(path, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<RegistryDir>(new RegistryDir(path, side, fd));
}

RegistryDir::~RegistryDir() {
  // Closing the descriptor is what releases the lock.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string sender_registry_root(const std::string& registry, const std::string& name,
                                 std::string& error) {
  // The descriptor only proves that the directory exists or could be created; it is closed again
  // and callers work with the path.
  const int fd = open_directory_below(registry, name, /*create=*/true);
  if (fd < 0) {
    error = "cannot use " + registry + "/" + name + " for a sender's registry files: " +
            std::strerror(errno) +
            (errno == ELOOP || errno == ENOTDIR ? " (a symbolic link is not followed)" : "") +
            "; that sender's templates are kept in memory only";
    return {};
  }
  ::close(fd);
  return registry + "/" + name;
}

std::string agent_directory_below(uint32_t aid) {
  // Ten digits and the terminating NUL: UINT32_MAX, 4294967295, just fits and gives "42/94". Ids
  // below 1000000 all share "00/00".
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", aid);
  return std::string(digits, 2) + "/" + std::string(digits + 2, 2);
}

// The directories come from the zero-padded digits but the last part is the plain number: root
// "reg" and aid 1234567 give "reg/00/01/1234567". The first two levels must stay equal to
// agent_directory_below().
std::string agent_file_stem(std::string_view root, uint32_t aid) {
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", aid);
  std::string path(root);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(digits, 2);
  path.push_back('/');
  path.append(digits + 2, 2);
  path.push_back('/');
  path += std::to_string(aid);
  return path;
}

}  // namespace vextil
