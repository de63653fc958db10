#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// This process's arguments, the program name first, as the kernel holds them.
std::vector<std::string> command_line();

// The path of the running executable.
Result<std::filesystem::path> executable_path();

// Starts a program that outlives nobody's interest: no terminal (standard input, output and error on
// /dev/null), nobody waits for it (a thread reaps it so it leaves no zombie). Succeeds once it has started.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace platform
