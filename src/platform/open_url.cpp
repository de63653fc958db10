#include "platform/open_url.h"

#include <cerrno>
#include <string>

#include "platform/process.h"

namespace platform {

namespace {

bool acceptable(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme) || url.size() == scheme.size()) return false;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

Status open_url(std::string_view url) {
  if (!acceptable(url)) return Error(ErrorKind::InvalidInput, "Only https addresses are opened");
  auto launcher = find_program("xdg-open");
  if (!launcher) return Error::from_errno(ENOENT);
  // Started as every other child is: nothing open here (the calling service's TLS connection among it) reaches
  // the browser, and it starts with no signal ignored or blocked. It gets no terminal input; its output goes
  // where ours does. The launcher may stay until the browser has taken the address; nobody waits for it.
  return spawn_detached(*launcher, {std::string(url)}, ChildStreams::NullInput);
}

}  // namespace platform
