// RegistryDir: a directory of registry files as the tool uses it. A directory serves one side
// of a link, recorded in a marker file at its top (vextil-registry.txt, two lines:
// "vextil registry directory" and "side: sender" or "side: receiver"), and one process at a
// time: the object holds an exclusive lock on the directory for its lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vextil {

enum class RegistrySide { kSender, kReceiver };

inline constexpr const char* kRegistryMarkerName = "vextil-registry.txt";

class RegistryDir {
 public:
  // Opens path for `side`: creates the directory when it is missing, checks that it is a
  // directory the process may read and write, marks it for `side` when it has no marker yet
  // (*note then says so if it already held files) and takes its lock. nullptr with a message
  // naming the directory when any of that fails, the marker names the other side or is
  // damaged, or another process holds the lock.
  static std::unique_ptr<RegistryDir> open(const std::string& path, RegistrySide side,
                                           std::string* note, std::string& error);
  // Opens an existing directory for maintenance, whichever side it serves (side() is nullopt
  // when it has no marker), and takes its lock. nullptr with a message as above.
  static std::unique_ptr<RegistryDir> open_existing(const std::string& path, std::string& error);

  ~RegistryDir();
  RegistryDir(const RegistryDir&) = delete;
  RegistryDir& operator=(const RegistryDir&) = delete;

  const std::string& path() const { return path_; }
  std::optional<RegistrySide> side() const { return side_; }

 private:
  RegistryDir(std::string path, std::optional<RegistrySide> side, int lock_fd)
      : path_(std::move(path)), side_(side), lock_fd_(lock_fd) {}

  std::string path_;
  std::optional<RegistrySide> side_;
  int lock_fd_;
};

const char* side_name(RegistrySide side);  // "sender", "receiver"

// Where the library keeps an agent's registry file, without the ".json": ROOT/DD/DD/AID, DD
// being the first four of the aid's ten decimal digits. Files the tool keeps per agent sit
// beside it under the same stem.
std::string agent_file_stem(std::string_view root, uint32_t aid);
// The registry root of one sender of a collector, registry/name, created 0750 when missing.
// "" with a message when it cannot be used (a link there is not followed).
std::string sender_registry_root(const std::string& registry, const std::string& name,
                                 std::string& error);

// The directory of that stem relative to the root: "DD/DD".
std::string agent_directory_below(uint32_t aid);

}  // namespace vextil
