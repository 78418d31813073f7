// vextil: the command-line tool of the quorvantelix_vextil library, built on its C interface.
#include <cstdio>
#include <string_view>

#include "cli.h"
#include "commands.h"

namespace {

// The commands are listed here by hand; one added to kCommands in main() has to be added here too
// to show up.
constexpr const char* kUsage = R"(usage: vextil <command> [options]

Sends sensor readings as small frames and receives them back, with the quorvantelix_vextil
library: the first reading of a shape travels whole (FULL), later ones as their changed
values (DIFF) or as a bare header (HEART).

commands:
  send       JSON Lines readings in, frames out
  receive    frames in, one JSON object of readings per frame out
  inspect    frames in, their headers and bodies in human-readable form
  demo       a generated sample through both roads, checked, with a summary
  generate   write the deterministic sample of simulated readings
  registry   maintain a registry directory (reset: drop one agent's templates)

`vextil <command> --help` (or `vextil help <command>`) describes each command. Example:
  vextil generate --readings 1000 -o readings.jsonl
  vextil send readings.jsonl -o frames.bin
  vextil receive frames.bin
)";

}  // namespace

// Picks the command from the first word and returns its result as the exit status. A missing or
// unknown command prints the usage to stderr with kExitUsage, while a request for help prints it
// to stdout with kExitOk.
int main(int argc, char** argv) {
  using namespace vextil;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  std::string_view command = argv[1];
  int count = argc - 2;  // the command's own words
  // For vextil send a.jsonl -o b.bin, argc is 5 and the command gets 3 words, starting with
  // a.jsonl.
  char** words = argv + 2;
  // A writable array, because a string literal does not convert to char*; the closing nullptr
  // gives the list the form of argv.
  char help_word[] = "--help";
  char* help_words[] = {help_word, nullptr};
  if (command == "help" && argc == 3) {  // vextil help send: the same as vextil send --help
    command = argv[2];
    count = 1;
    words = help_words;
  }
  // vextil help help also ends here, since the step above sets command to help again.
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version" || command == "version") {
    std::printf("vextil (%s)\n", library_version().c_str());
    return kExitOk;
  }
  struct Command {
    std::string_view name;
    int (*run)(int, char**);
  };
  static constexpr Command kCommands[] = {{"send", send_command},
                                          {"receive", receive_command},
                                          {"inspect", inspect_command},
                                          {"demo", demo_command},
                                          {"generate", generate_command},
                                          {"registry", registry_command}};
  for (const Command& c : kCommands) {
    if (command == c.name) return c.run(count, words);
  }
  std::fprintf(stderr, "vextil: unknown command \"%.*s\"\n\n%s", static_cast<int>(command.size()),
               command.data(), kUsage);
  return kExitUsage;
}
