// vextil generate: writes the deterministic sample of simulated readings as JSON Lines.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "sample_file.h"

namespace vextil {
namespace {

// Fixed text: the defaults it names are not taken from SampleOptions, so a changed option or
// default has to be changed here as well.
constexpr const char* kHelp = R"(usage: vextil generate [options]

Writes readings of simulated devices as JSON Lines, the input of `vextil send`: weather
stations, power meters and trackers (with geohash) in the proportion 8 : 7 : 5, reporting
every 5, 1 and 2 minutes from 2024-03-01 00:00 UTC on. Values drift slowly; now and then a
status changes, a sensor goes stale or a message is sent, and a few devices gain or lose a
sensor part way through. The same options give the same bytes on every machine.

options:
  -o, --output FILE   write to FILE (default: standard output)
  --readings N        number of readings (default 100000)
  --devices N         number of devices (default 300)
  --seed N            seed of the simulation (default 1)
)";

}  // namespace

// Options are checked before --help is looked at, so a bad option next to --help still ends with
// kExitUsage. In the table, true marks an option that takes a value and 0 one without a short
// letter.
int generate_command(int argc, char** argv) {
  Args args;
  std::string error;
  if (!args.parse(
          argc, argv,
          {{"output", 'o', true}, {"readings", 0, true}, {"devices", 0, true}, {"seed", 0, true}},
          error) ||
      !args.positional().empty()) {
    // An empty error here means parsing succeeded and a positional argument was left over.
    report("generate", (error.empty() ? "takes no file argument (use -o FILE)" : error) +
                           std::string(" (see vextil generate --help)"));
    return kExitUsage;
  }
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  SampleOptions options;
  if (!parse_sample_options(args, options, error)) {
    report("generate", error);
    return kExitUsage;
  }
  const std::string path = args.value("output");
  if (path.empty() || path == "-") {
    // write_sample() gives only a bool, so the message is fixed; write_sample_file() below
    // explains its failure in error.
    if (!write_sample(stdout, options)) {
      report("generate", "writing the readings failed");
      return kExitFailure;
    }
    return kExitOk;
  }
  if (!write_sample_file(path, options, error)) {
    report("generate", error);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace vextil
