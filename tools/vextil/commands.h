// The tool's commands. Each takes the words after its name and returns the process exit code.
#pragma once

namespace vextil {

int send_command(int argc, char** argv);
int receive_command(int argc, char** argv);
int inspect_command(int argc, char** argv);
int demo_command(int argc, char** argv);
int generate_command(int argc, char** argv);
int registry_command(int argc, char** argv);

}  // namespace vextil
