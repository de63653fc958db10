#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "contacts/inbound_introduction_relationship.h"
#include "core/json.h"
#include "core/local_settings.h"
#include "platform/fs.h"
#include "support/files.h"
#include "support/installation.h"
#include "support/temp_dir.h"

namespace contacts_test {

inline const std::string kOwnId = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";
inline const std::string kPeer = "install-7b2e9d40-1c3a-4f5e-8d6b-0a1b2c3d4e5f";

// The lines as a role prints them, each ended by a line feed.
inline std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& l : items) out += l + "\n";
  return out;
}

// The file text of a relationship record between seats `a` (who accepted) and `b` (who introduced).
inline std::string relationship_text(const std::string& a, const std::string& b,
                                     std::string_view schema = inbound_introduction::kRelationshipSchema) {
  inbound_introduction::ContactRelationship r;
  r.schema = std::string(schema);
  r.contact_id = "contact-" + a + b;
  r.seat_a_id = a;
  r.seat_b_id = b;
  r.introducing_seat_id = b;
  r.accepted_by_seat_id = a;
  r.accepted_at_unix = 1;
  return inbound_introduction::relationship_file_text(r);
}

// A data folder with an installation id and a private lock folder, so tests never share files or locks.
class ContactsEnv : public ::testing::Test {
 protected:
  ContactsEnv()
      : local_("LOCALAPPDATA", data_.path().string()), runtime_("XDG_RUNTIME_DIR", locks_.path().string()) {
    set_own_id(kOwnId);
  }

  void set_own_id(const std::string& id) {
    auto s = local_settings::write(test_support::installation_id_file(app()), id);
    ASSERT_TRUE(s);
  }
  std::filesystem::path app() const { return data_.path() / "SecureTollvane"; }
  std::filesystem::path voice(const std::string& name) const { return app() / "Voice" / name; }

  static std::string slurp(const std::filesystem::path& p) { return test_support::slurp(p); }
  static void put(const std::filesystem::path& p, const std::string& bytes) {
    ASSERT_TRUE(local_settings::write(p, bytes));
  }
  // The inode changes with every atomic replacement, so it tells whether a file was written.
  static ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  test_support::TempDir data_;
  test_support::TempDir locks_;
  test_support::EnvGuard local_;
  test_support::EnvGuard runtime_;
};

// A forked child running `body`; the body may tell the parent it is ready. Killed and reaped when dropped.
class Child {
 public:
  template <class F>
  explicit Child(F body) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int w = fds[1];
      int rc = body([w] { (void)!::write(w, "r", 1); });
      ::_exit(rc);
    }
    ::close(fds[1]);
    ready_fd_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }

  bool wait_ready(int timeout_ms = 10000) {
    pollfd p{ready_fd_, POLLIN, 0};
    char c;
    return ::poll(&p, 1, timeout_ms) == 1 && ::read(ready_fd_, &c, 1) == 1;
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // The exit status, or -1 when the child did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
};

}  // namespace contacts_test
