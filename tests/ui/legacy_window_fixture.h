#pragma once

// The legacy invitations window opened in-process on Qt's offscreen platform, with its own data folder. The
// actions' children are small scripts standing in for this executable's console roles.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contacts/contacts_env.h"
#include "contacts/invitation_text.h"
#include "core/unicode.h"
#include "platform/winsys_testing.h"
#include "support/subprocess.h"
#include "ui/desktop.h"

namespace desktop_test {

namespace ws = platform::winsys;
namespace fs = std::filesystem;

inline std::string invitation(char fill = 'x') { return *invitation_text::encode(std::string(40, fill)); }

class LegacyWindow : public contacts_test::ContactsEnv {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!ws::class_registered(desktop::kClassName)) {
      ASSERT_TRUE(ws::register_class(desktop::kClassName));
    }
    auto opened = desktop::Window::open();
    ASSERT_TRUE(opened) << opened.error().text();
    window_ = std::move(*opened);
  }
  void TearDown() override {
    if (window_ && s().child) (void)s().cancel();
    ws::testing::set_box_handler({});
    ws::testing::set_file_dialog_handler({});
    ws::testing::destroy_all();
  }

  desktop::State& s() { return window_->state(); }
  std::string status() { return *unicode::utf16_to_utf8(ws::text(s().at(desktop::id::status))); }
  std::string box() { return *unicode::utf16_to_utf8(ws::text(s().at(desktop::id::editor))); }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const Handle list = s().at(desktop::id::contacts);
    for (int i = 0; i < ws::list_count(list); ++i) out.push_back(*unicode::utf16_to_utf8(ws::list_row(list, i)));
    return out;
  }
  bool enabled(int id) { return ws::enabled(s().at(id)); }
  void press(int id) { window_->command(s().window, id, ws::notify::clicked); }
  void tick() { window_->timer(s().window, desktop::kTimer); }
  // Ticks until the running action has ended.
  void until_done() {
    ASSERT_TRUE(test_support::wait_until([&] {
      if (!s().running()) return true;
      tick();
      return false;
    }, std::chrono::seconds(30), std::chrono::milliseconds(20)));
  }

  // The child the actions start: a script receiving the role word and the job file's path.
  void child_script(const std::string& body) {
    const fs::path script = scratch_.path() / ("child-" + std::to_string(++scripts_));
    put(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    s().program = script;
  }
  // Whether a program not waited for has written exactly `bytes` into the file (within a generous limit).
  bool written(const fs::path& file, const std::string& bytes) const {
    return test_support::wait_until([&] { return slurp(file) == bytes; }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(20));
  }
  fs::path scratch(const std::string& name) const { return scratch_.path() / name; }
  fs::path jobs() const { return app() / "Introductions" / "DesktopJobs"; }
  std::size_t job_files() const {
    if (!fs::exists(jobs())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(jobs()), fs::directory_iterator()));
  }
  void load(const std::string& text) {
    s().load_text(text);
    s().enable_controls();
  }

  using Handle = ws::Handle;
  std::unique_ptr<desktop::Window> window_;
  test_support::TempDir scratch_;
  int scripts_ = 0;
};

}  // namespace desktop_test
