// Writing the generated sample: to a stream, or to a file that appears complete or not at all
// (written beside it under a temporary name, then renamed), so that an interrupted run never
// leaves a half sample for the demo to pick up.
#pragma once

#include <cstdio>
#include <string>

#include "cli.h"
#include "sample_generator.h"

namespace vextil {

bool write_sample(std::FILE* out, const SampleOptions& options);
bool write_sample_file(const std::string& path, const SampleOptions& options, std::string& error);

// Reads --readings, --devices and --seed into options (keeping its values as defaults).
bool parse_sample_options(const Args& args, SampleOptions& options, std::string& error);

}  // namespace vextil
