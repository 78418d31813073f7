// Small state files the tool keeps beside the library's registry files (the side marker of a
// registry directory, the receiver's last-applied timestamps). A file is replaced whole or not
// at all: its bytes go to a temporary file in the same directory, which is then renamed (or
// linked) over the name, so a crash leaves the old file or the new one, never a mix.
//
// Files are opened as a daemon that shares its directories must open them: a temporary file is
// created new (O_EXCL) and never through a symbolic link, a file is read only when it is a
// regular file (a link, a FIFO or a device is refused, and opening one never waits) of at most
// the size its reader names, and directories below a root are reached from the root's
// descriptor without following links and created 0750.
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

// The whole file when it is a regular file of at most max_bytes. nullopt with *missing set when
// there is no such file, and with a message for any other failure (too large, a link, a FIFO).
std::optional<std::string> read_state_file(const std::string& path, size_t max_bytes,
                                           bool* missing, std::string& error);

// Opens the directory `below` (a relative path such as "00/17") under root: root as named,
// each level below it without following a link; create: missing levels are made 0750. The
// descriptor, or -1 with errno set (ELOOP or ENOTDIR for a level that is a link).
int open_directory_below(const std::string& root, std::string_view below, bool create);

// replace_file and read_state_file for the file `name` in the open directory dir; shown is
// the file's path for messages.
bool replace_file_at(int dir, const std::string& name, std::string_view bytes,
                     const std::string& shown, std::string& error);
std::optional<std::string> read_state_file_at(int dir, const std::string& name, size_t max_bytes,
                                              bool* missing, const std::string& shown,
                                              std::string& error);

}  // namespace vextil
