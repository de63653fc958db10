#pragma once

#include <filesystem>

#include "core/entry.h"

// The roles that verify an introduction someone else sent, as a file, and present, accept or decline it.
namespace console_roles {

entry::Outcome present(const std::filesystem::path& path);
entry::Outcome accept(const std::filesystem::path& path);
entry::Outcome decline(const std::filesystem::path& path);

}  // namespace console_roles
