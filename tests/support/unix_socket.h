#pragma once

// Stream sockets on a Unix path, as the sound server and its stand-ins speak.

#include <string>

namespace test_support {

// A socket listening at `path`; -1 when it cannot (a path too long for an address, too).
int listen_unix(const std::string& path);

// A socket connected to the one listening at `path`; -1 when none takes the connection.
int connect_unix(const std::string& path);

}  // namespace test_support
