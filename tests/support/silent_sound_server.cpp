/*
 * A Unix socket listens in a temporary folder while a thread accepts clients and keeps their
 * descriptors open. ready_ is set once both the socket and the thread exist. The mutex guards
 * clients_ between that thread and connections().
 */
#include "support/silent_sound_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/unix_socket.h"

namespace test_support {

SilentSoundServer::SilentSoundServer() : path_((dir_.path() / "silent.sock").string()) {
  listener_ = listen_unix(path_);
  if (listener_ < 0) return;
  auto acceptor = platform::OwnedThread::start([this](std::stop_token stop) { accept_all(stop); });
  if (!acceptor) return;
  acceptor_ = std::move(*acceptor);
  ready_ = true;
}

SilentSoundServer::~SilentSoundServer() {
  // The thread must be over first: it polls listener_ and appends to clients_, which are then
  // closed without the lock.
  acceptor_.join();
  for (int c : clients_) ::close(c);
  if (listener_ >= 0) ::close(listener_);
}

std::size_t SilentSoundServer::connections() {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void SilentSoundServer::accept_all(const std::stop_token& stop) {
  pollfd p{listener_, POLLIN, 0};
  while (!stop.stop_requested()) {
    // The 20 ms time-out lets the loop notice a stop request when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    clients_.push_back(client);  // held open, never read, never answered
  }
}

}  // namespace test_support
