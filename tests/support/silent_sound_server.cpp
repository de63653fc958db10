#include "support/silent_sound_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace test_support {

SilentSoundServer::SilentSoundServer() : path_((dir_.path() / "silent.sock").string()) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener_ < 0 || path_.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
    return;
  ready_ = true;
  acceptor_ = std::thread([this] { accept_all(); });
}

SilentSoundServer::~SilentSoundServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (int c : clients_) ::close(c);
  if (listener_ >= 0) ::close(listener_);
}

std::size_t SilentSoundServer::connections() {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void SilentSoundServer::accept_all() {
  pollfd p{listener_, POLLIN, 0};
  while (!stop_) {
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    clients_.push_back(client);  // held open, never read, never answered
  }
}

}  // namespace test_support
