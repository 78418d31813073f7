// vextil registry: maintenance of a registry directory (for now: dropping one agent's templates).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "commands.h"
#include "last_applied.h"
#include "reading.h"
#include "registry_dir.h"

namespace vextil {
namespace {

constexpr const char* kHelp = R"(usage: vextil registry reset --registry DIR (--aid N | --device ID)

Drops one agent's templates from the registry directory DIR, for an agent that has used all
its template ids (24 to 255), or to start an agent over. Stop the vextil process that uses DIR
first: a directory in use is refused.

On a sender's directory the agent's next readings go as FULL frames from template id 24 again,
and its receiver learns each template anew from them (docs/operations.md says what happens to
frames lost meanwhile). On a receiver's directory the agent's learned templates and its record
of last applied frames are dropped: the agent's next DIFF and HEART frames fail until the FULL
frame of their template arrives.

options:
  --registry DIR   the registry directory
  --aid N          the agent id (as `vextil send` names it)
  --device ID      or the device id of readings sent without an "aid" (the agent id is a hash
                   of it)

exit status: 0 done (also when the agent had nothing to drop), 1 DIR cannot be used or a file
cannot be removed, 2 bad options.
)";

// Removes path; true when it was there. false with a message for a failure.
bool remove_file(const std::string& path, bool* removed, std::string& error) {
  *removed = false;
  if (::unlink(path.c_str()) == 0) {
    *removed = true;
    return true;
  }
  if (errno == ENOENT) return true;
  error = "cannot remove " + path + ": " + std::strerror(errno);
  return false;
}

// Both files are removed while `dir` holds the directory's lock, which lasts until this function
// returns, so a running sender or receiver cannot be writing them meanwhile.
int reset(const Args& args) {
  std::string error;
  // Comparing the two answers rejects both wrong cases at once: they are equal when neither --aid
  // nor --device is given and when both are.
  if (!args.has("registry") || args.has("aid") == args.has("device")) {
    report("registry", "reset needs --registry DIR and either --aid N or --device ID (see "
                       "vextil registry --help)");
    return kExitUsage;
  }
  uint32_t aid = 0;
  if (args.has("aid")) {
    const auto n = args.number("aid", 0, 0, UINT32_MAX, error);
    if (!n) {
      report("registry", error);
      return kExitUsage;
    }
    // The cast loses nothing, because number() was given UINT32_MAX as its upper limit.
    aid = static_cast<uint32_t>(*n);
  } else {
    // Only the device is set, so agent_id() has no "aid" to go by and derives the id from the
    // device.
    Reading r;
    r.device = args.value("device");
    aid = agent_id(r);
  }
  // open_existing() does not create the directory, so a mistyped name ends in an error and leaves
  // no new directory behind.
  const auto dir = RegistryDir::open_existing(args.value("registry"), error);
  if (!dir) {
    report("registry", error);
    return kExitFailure;
  }
  // For aid 42 the ten digits are 0000000042, so the templates are DIR/00/00/42.json.
  const std::string templates = agent_file_stem(dir->path(), aid) + ".json";
  const std::string applied = LastApplied::path_of(dir->path(), aid);
  bool had_templates = false, had_applied = false;
  // The || stops at the first failure: if the templates cannot be removed, the last applied record
  // stays. If only the second removal fails, the templates are already gone, and running reset
  // again finishes the job because an absent file counts as success.
  if (!remove_file(templates, &had_templates, error) ||
      !remove_file(applied, &had_applied, error)) {
    report("registry", error);
    return kExitFailure;
  }
  const std::string who = "agent " + std::to_string(aid);
  if (!had_templates && !had_applied) {
    std::printf("%s has no templates in %s: nothing to drop\n", who.c_str(), dir->path().c_str());
    return kExitOk;
  }
  std::printf("dropped the templates of %s (%s%s)\n", who.c_str(), templates.c_str(),
              had_applied ? (", " + applied).c_str() : "");
  // side() is nullopt for a directory without a marker. That compares unequal to kSender, so the
  // promise is printed only where the marker says sender.
  if (dir->side() == RegistrySide::kSender) {
    std::printf("its next readings go as FULL frames from template id 24\n");
  }
  return kExitOk;
}

}  // namespace

int registry_command(int argc, char** argv) {
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"registry", 0, true}, {"aid", 0, true}, {"device", 0, true}},
                  error)) {
    report("registry", error + " (see vextil registry --help)");
    return kExitUsage;
  }
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const auto& words = args.positional();
  // Exactly one word is accepted, so a stray argument after "reset" is refused before anything is
  // removed.
  if (words.size() != 1 || words[0] != "reset") {
    report("registry", "give the action: vextil registry reset --registry DIR --aid N (see "
                       "vextil registry --help)");
    return kExitUsage;
  }
  return reset(args);
}

}  // namespace vextil
