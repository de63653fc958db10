// The legacy invitations window (module `desktop`).
#pragma once

// The saved contacts, and invitations created, saved, opened, dropped,
// reviewed, shown or scanned. Everything that needs the service, the camera, a QR window or an acceptance
// prompt runs as a child process of this executable with a console role, one at a time.
//
// desktop_start.cpp: start-up, the controls and the Window; desktop_proc.cpp: the handlers, the rule, the
// invitation box and the saved-contacts list (what the contacts folder holds is contacts/desktop_contacts.h);
// desktop_jobs.cpp: the child actions, their job files and outcomes.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/result.h"
#include "platform/winsys.h"
#include "ui/control_table.h"

namespace desktop {

using platform::winsys::Handle;

namespace id {
inline constexpr int contacts = 100;
inline constexpr int show_qr = 101;
inline constexpr int scan_qr = 102;
inline constexpr int refresh = 103;
inline constexpr int cancel = 104;
inline constexpr int sound_settings = 105;  // no control: any sender
inline constexpr int help = 106;
inline constexpr int create = 107;
inline constexpr int paste = 108;
inline constexpr int review = 109;
inline constexpr int open = 110;
inline constexpr int save = 111;
inline constexpr int copy = 112;
inline constexpr int clear = 113;
inline constexpr int voice = 114;
inline constexpr int editor = 120;
inline constexpr int status = 121;  // the status line: a label without an id on the original system
}  // namespace id

inline constexpr std::string_view kClassName = "BrevantisSecureTollvaneDesktopR1";
// The window's one timer: the tick.
inline constexpr int kTimer = 1;
inline constexpr int kTickMs = 1000;
// The window's outer size is 760 x 640; with the standard caption and frame that leaves this client area.
inline constexpr platform::winsys::Size kClient{744, 601};
inline constexpr int kEditorLimit = 90000;  // UTF-16 units

// The role words of the actions.
inline constexpr std::string_view kShowQr = "add-tollvane";
inline constexpr std::string_view kScanQr = "scan-tollvane";
inline constexpr std::string_view kCreate = "create-invitation-file";
inline constexpr std::string_view kReview = "review-invitation-file";

// The controls in creation (and tab) order.
std::span<const control_table::Row> controls();

// A plain control at its pixels with the desktop's GUI font.
platform::Result<Handle> control(Handle parent, const control_table::Row& row);
// The help box over the window.
void show_help(Handle window);

// Which controls are enabled: while an action runs only Cancel of the action controls; Save and Review need a
// valid invitation in the box.
struct EnablingInputs {
  bool running = false;
  bool valid_invitation = false;
};
bool enabled(int control_id, const EnablingInputs& in);
// What the controls show: the enabling of every control the rule decides. The list and the status line are
// written by the actions themselves.
struct Shown {
  control_table::Enabling enabling;
};
// The State holds a live child, so the rule reads the inputs the State gives (`State::shown_inputs`).
Shown shown(const EnablingInputs& in);
// The status line while the action of a role word runs.
std::string_view running_text(std::string_view role_word);
// The status line for a child's exit code: its own message, or the generic one.
std::string_view code_message(int exit_code);

struct State {
  Handle window;
  control_table::Controls handles;
  std::optional<platform::ChildProcess> child;
  std::optional<std::filesystem::path> job_file;
  std::string role;
  // The executable the actions run: this one.
  std::filesystem::path program;

  Handle at(int control_id) const { return handles.at(control_id); }
  bool running() const { return child.has_value(); }
  void show(std::string_view status_text) const;

  void refresh();
  // What the rule reads: whether an action runs, and whether the box holds a valid invitation (decoded only
  // when its answer counts).
  EnablingInputs shown_inputs() const;
  // apply(shown(shown_inputs())).
  void enable_controls();
  // The one step that sets what the rule decides on the controls.
  void apply(const Shown& shown) const;
  platform::Result<std::string> editor_text() const;
  void load_text(const std::string& text);
  void load_file(const std::filesystem::path& path);
  void paste_text();
  void copy_text();
  void clear();
  void open_invitation();
  void save_invitation();
  void voice_calling();
  void sound_settings();

  void start(std::string_view role_word);
  platform::Result<std::filesystem::path> prepare_job_file(const std::optional<std::string>& text);
  bool cancel();
  void cancel_action();
  void poll();
  void problem(const platform::Error& error) const;
};

// The window: its owner, holding the State. While the State is not attached (before `open` has filled it, and
// after a close it allowed) every message gets the standard handling.
class Window final : public platform::winsys::Owner {
 public:
  // Start-up steps 2 to 6 (the class must be registered): the window, its controls, the State attached, drops
  // accepted, the list filled and the timer running.
  static platform::Result<std::unique_ptr<Window>> open();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  State& state() { return state_; }
  const State& state() const { return state_; }
  bool attached() const { return attached_; }

  void command(Handle window, int control_id, int notification) override;
  void timer(Handle window, int timer_id) override;
  void close(Handle window) override;
  void destroy(Handle window) override;
  void drop(Handle window, const std::vector<std::string>& paths) override;

 private:
  Window() = default;
  void tick();
  void on_refresh();
  void on_cancel();
  void on_sound_settings();
  void on_help();
  void on_show_qr();
  void on_scan_qr();
  void on_create();
  void on_paste();
  void on_review();
  void on_open();
  void on_save();
  void on_copy();
  void on_clear();
  void on_voice();

  State state_;
  bool attached_ = false;
};

// The whole window: class, start-up, message loop.
platform::Status run();

}  // namespace desktop
