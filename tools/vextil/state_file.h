// Small state files the tool keeps beside the library's registry files (the side marker of a
// registry directory, the receiver's last-applied timestamps). A file is replaced whole or not
// at all: its bytes go to a temporary file in the same directory, which is then renamed (or
// linked) over the name, so a crash leaves the old file or the new one, never a mix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vextil {

// Replaces the file at path with bytes. false with a message naming the file; the old file
// is then untouched and no temporary file is left behind.
bool replace_file(const std::string& path, std::string_view bytes, std::string& error);

// Creates the file at path with bytes unless a file of that name exists, atomically with
// respect to other processes doing the same. true when created; false when it already
// existed (*existed set) or on a failure (message in error).
bool create_file(const std::string& path, std::string_view bytes, bool* existed,
                 std::string& error);

// The whole file when it exists and holds at most max_bytes. nullopt with *missing set when
// there is no such file, and with a message for any other failure (too large included).
std::optional<std::string> read_state_file(const std::string& path, size_t max_bytes,
                                           bool* missing, std::string& error);

}  // namespace vextil
