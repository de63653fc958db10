#include "contacts/pending_contacts_store_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "contacts/contact_names.h"
#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "contacts_env.h"
#include "platform/owned_thread.h"

namespace {

using contacts_test::Child;
using contacts_test::kOwnId;
using json::Value;
using pending_contacts::StoreLock;

class StoreLockProcesses : public contacts_test::ContactsEnv {};

// A child process that takes the store lock, says so, and keeps it for `span`.
Child hold_store_lock(std::chrono::milliseconds span) {
  return Child([span](auto ready) {
    auto lock = StoreLock::acquire();
    if (!lock) return 1;
    ready();
    std::this_thread::sleep_for(span);
    return 0;
  });
}

TEST_F(StoreLockProcesses, AHolderInAnotherProcessMakesAddBusy) {
  Child holder = hold_store_lock(std::chrono::seconds(30));
  ASSERT_TRUE(holder.wait_ready());
  auto started = std::chrono::steady_clock::now();
  auto s = pending_contacts::add("Ann", "code-1", 1, "inv-1");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Invitation storage busy; retry");
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_FALSE(std::filesystem::exists(voice("pending-invitations.json")));
  EXPECT_EQ(contact_names::set("p1", "Ann").error().message(), "Invitation storage busy; retry");
}

// The lock belongs to the data folder: found through another variable or another runtime folder it is the same
// lock, and another data folder has its own.
TEST_F(StoreLockProcesses, OneLockPerDataFolderHoweverTheEnvironmentNamesIt) {
  test_support::TempDir runtime;
  Child holder([&](auto ready) {
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto lock = StoreLock::acquire();
    if (!lock) return 1;
    ready();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(holder.wait_ready());
  {
    test_support::EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", data_.path().string()),
        c("XDG_RUNTIME_DIR", std::nullopt);
    auto busy = StoreLock::acquire();
    ASSERT_FALSE(busy) << "a second lock over the same data";
    EXPECT_EQ(busy.error().message(), "Invitation storage busy; retry");
  }
  test_support::TempDir other;
  test_support::EnvGuard elsewhere("LOCALAPPDATA", other.path().string());
  EXPECT_TRUE(StoreLock::acquire());
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
}

// The lock is a file in the data folder it guards, where only the user can write (in the shared /tmp another
// user could make the folder first and stop every Add): while another process holds the lock, that file is the
// one held.
TEST_F(StoreLockProcesses, ItsFileLiesInTheDataFolderItGuards) {
  Child holder = hold_store_lock(std::chrono::seconds(30));
  ASSERT_TRUE(holder.wait_ready());
  const auto file = app() / "Locks" / "Local.SecureTollvanePendingStore.lock";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "no lock file in the data folder";
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1) << "the file in the data folder is not the one held";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
  EXPECT_EQ(mode_of(app() / "Locks"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(locks_.path() / "secure-tollvane")) << "the session's folder is not used";
}

// A data folder that does not exist yet is made, private, for the lock.
TEST_F(StoreLockProcesses, AFreshDataFolderIsMadePrivateForIt) {
  test_support::TempDir fresh;
  test_support::EnvGuard elsewhere("LOCALAPPDATA", (fresh.path() / "Local").string());
  auto lock = StoreLock::acquire();
  ASSERT_TRUE(lock) << lock.error().text();
  for (const char* rel : {"Local", "Local/SecureTollvane", "Local/SecureTollvane/Locks"})
    EXPECT_EQ(mode_of(fresh.path() / rel), 0700u) << rel;
}

TEST_F(StoreLockProcesses, AKilledHolderDoesNotBlockTheNextAcquisition) {
  Child holder = hold_store_lock(std::chrono::seconds(30));
  ASSERT_TRUE(holder.wait_ready());
  holder.kill();
  EXPECT_EQ(holder.wait(), -1);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(pending_contacts::add("Ann", "code-1", 1, "inv-1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

TEST_F(StoreLockProcesses, AWaiterGetsTheLockOnceItIsReleased) {
  Child holder = hold_store_lock(std::chrono::milliseconds(500));
  ASSERT_TRUE(holder.wait_ready());
  EXPECT_TRUE(pending_contacts::add("Ann", "code-1", 1, "inv-1"));
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(StoreLockProcesses, ReentrantOnTheHoldingThreadOnly) {
  auto outer = StoreLock::acquire();
  ASSERT_TRUE(outer);
  {
    auto inner = StoreLock::acquire();
    ASSERT_TRUE(inner);
  }
  // Still held after the inner release: another thread of this process must wait and give up.
  std::string other;
  auto contender = platform::OwnedThread::start([&](std::stop_token) {
    auto lock = StoreLock::acquire();
    other = lock ? "acquired" : lock.error().message();
  });
  ASSERT_TRUE(contender) << contender.error().text();
  // Its wait gives up by itself: a stop would end it otherwise.
  ASSERT_TRUE(contender->wait_for(std::chrono::minutes(1)));
  EXPECT_EQ(other, "Invitation storage busy; retry");
}

TEST_F(StoreLockProcesses, ApplyNamesTheContactUnderItsOwnLock) {
  ASSERT_TRUE(pending_contacts::add("Ann Local", "code-1", 1, "inv-1"));
  // A sync whose contact lists the invitation: apply holds the lock while set_if_absent takes it again.
  ASSERT_TRUE(pairing::sync(kOwnId, Value{{"contacts", Value::array({Value{
                                                           {"peer", "p-ann"}, {"name", "Ann"},
                                                           {"invitation_ids", {"inv-1"}}}})}}));
  EXPECT_EQ(pending_contacts::load()->at(0)["state"], "accepted");
  EXPECT_EQ(contact_names::local_names()->at("p-ann"), "Ann Local");
  // And the lock is free again afterwards, for another process too.
  Child other([](auto) { return StoreLock::acquire() ? 0 : 1; });
  EXPECT_EQ(other.wait(), 0);
}

TEST_F(StoreLockProcesses, NoLostUpdatesBetweenProcesses) {
  constexpr int kProcesses = 6;
  constexpr int kEach = 15;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<Child>([&, p](auto ready) {
      ::close(gate[1]);
      ready();
      char c;
      if (::read(gate[0], &c, 1) != 0) return 2;  // released together when the gate closes
      // A writer that waited its 3 s for the lock is told to retry, and does, as a person would: on a loaded
      // machine six writers can keep one waiting that long. Any other failure ends the child.
      auto until_done = [](auto write) {
        for (;;) {
          auto s = write();
          if (s || s.error().message() != "Invitation storage busy; retry") return s.ok();
        }
      };
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(p) + "-" + std::to_string(i);
        if (!until_done([&] { return pending_contacts::add("Label " + id, "code-" + id, i, "inv-" + id); }))
          return 1;
        if (!until_done([&] { return contact_names::set("seat-" + id, "Name " + id); })) return 1;
      }
      return 0;
    }));
  }
  for (auto& c : children) ASSERT_TRUE(c->wait_ready());
  ::close(gate[0]);
  ::close(gate[1]);
  for (auto& c : children) EXPECT_EQ(c->wait(), 0);

  auto rows = pending_contacts::load();
  ASSERT_TRUE(rows) << rows.error().message();
  auto names = contact_names::local_names();
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(rows->size(), std::size_t{kProcesses * kEach});
  ASSERT_EQ(names->size(), std::size_t{kProcesses * kEach});
  std::set<std::string> codes;
  for (const auto& r : *rows) codes.insert(r["code"].get<std::string>());
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::to_string(p) + "-" + std::to_string(i);
      EXPECT_TRUE(codes.contains("code-" + id)) << id;
      EXPECT_EQ(names->at("seat-" + id), "Name " + id);
    }
  }
}

}  // namespace
