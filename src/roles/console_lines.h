#pragma once

#include <iostream>
#include <string_view>

namespace console_roles {

// One KEY=VALUE line, sent at once: the parent process may be reading as the role goes.
inline void print_line(std::string_view key, std::string_view value) {
  std::cout << key << '=' << value << '\n' << std::flush;
}

}  // namespace console_roles
