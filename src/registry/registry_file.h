// Registry files: one JSON file per agent under a registry root, root/DD/DD/<aid>.json where
// DDDD are the four highest of the aid's ten decimal digits. A file is read at most once per
// context (when the agent is not yet known) and rewritten whole, through a temporary file and a
// rename, after a request changed the agent's Templates. File errors are never reported: an
// unreadable or invalid file is ignored, a failed save leaves only memory changed. Below the
// root nothing is reached through a symbolic link: a file or a DD directory that is a link, a
// FIFO, a device or a file over kMaxRegistryFileSize is not read (as an unreadable file), and
// a save writes a temporary file it creates new (O_EXCL) in the directory it opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/template_registry.h"

namespace qv::registry {

// The largest registry file read: 256 Templates (a frame's tid is one byte) of 8 KiB lines,
// every byte of each signature escaped, fit in it; the tool's receivers refuse lines over 2048.
inline constexpr uint64_t kMaxRegistryFileSize = uint64_t{16} << 20;

// The root a request names, if it allows disk access: absent, empty, or holding a NUL byte (it
// would name another directory once handed to the operating system) means none.
std::optional<std::string_view> usable_registry_root(std::optional<std::string_view> root);

std::string registry_file_path(std::string_view root, uint32_t aid);
void registry_file_path_into(std::string_view root, uint32_t aid, std::string& path);

// Loads the agent's file into the registry unless the registry already holds the aid or root
// is none; first removes the file's temporary files that saves cut short left behind more than
// a minute ago (see TemporarySweeper). Never fails.
void load_agent_templates(TemplateRegistry& registry, uint32_t aid,
                          std::optional<std::string_view> root);

// Rewrites the agent's file from the registry when root is given and the registry holds the aid:
// the text built in a buffer of the calling thread, then one open, write, close and rename.
// Never fails; a reader sees the old or the new file, never a partial one.
void save_agent_templates(const TemplateRegistry& registry, uint32_t aid,
                          std::optional<std::string_view> root);

// The file's text: the pretty layout with two-space indentation, "aid" as a decimal string,
// Templates in ascending tid order, no final line break. The second form writes into out
// (replacing its content) and orders the tids in `tids`, so that a writer reuses both.
std::string render_registry_file(uint32_t aid, const AgentTemplates& templates);
void render_registry_file_into(uint32_t aid, const AgentTemplates& templates, std::string& out,
                               std::vector<uint32_t>& tids);

// Parses a file's text into a template set; nullopt when the file is invalid as a whole or
// names no usable Template. A name given twice inside "templates" is one member, at the place
// of its first appearance, with the value of its last: only that value is read. Every member's
// value must be a valid Template record, also under a name that is not a tid (such a member is
// then skipped).
std::optional<AgentTemplates> parse_registry_file(std::string_view text);

}  // namespace qv::registry
