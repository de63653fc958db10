// The calling window (module `voice_desktop`).
#pragma once

// Contacts, calls, audio settings with device tests, and the update row.
// Files: voice_desktop_start.cpp (controls, pages, layout, opening and shutdown), voice_desktop_proc.cpp (the
// Window: messages and handlers), voice_desktop_status.cpp (the tick, the rules and apply, reloads),
// voice_desktop_paint.cpp (painting).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/endpoints.h"
#include "audio/ringtone.h"
#include "calling/command.h"
#include "calling/view.h"
#include "contacts/contact_names.h"
#include "contacts/contact_rename.h"
#include "core/update_release.h"
#include "platform/channel.h"
#include "platform/named_mutex.h"
#include "platform/owned_thread.h"
#include "platform/result.h"
#include "platform/winsys.h"
#include "ui/brand.h"
#include "ui/control_table.h"

namespace voice_desktop {

using platform::winsys::Handle;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kClassName = "SecureTollvaneVoiceQ8Visual";
// The window's one timer: the tick.
inline constexpr int kTimer = 1;
inline constexpr int kTickMs = 200;

enum class Page { Main, Audio, Incoming };
// "Main", "Audio" or "Incoming": part of the layout signature.
std::string_view page_name(Page page);

// Control ids.
namespace id {
inline constexpr int call = 201, answer = 202, decline = 203, end_call = 204, mute = 205, refresh = 206,
                     contacts_window = 208, contact_list = 210, microphone = 211, headphones = 212, ringer = 214,
                     ring_volume = 215, test_ring = 216, test_microphone = 217, test_headphones = 218,
                     rename_field = 220, rename = 221, audio_settings = 230, save_continue = 231, details = 232,
                     status = 233, sidetone = 234, pending = 235, check_updates = 236, download = 237, later = 238,
                     notice = 239;
}  // namespace id

// Page bits of the control rows; the update row is on no page.
namespace pages {
inline constexpr std::uint32_t main = 1, audio = 2, incoming = 4, none = 0;
}  // namespace pages

// Every control of the window in creation (and tab) order.
std::span<const control_table::Row> control_rows();
// The page's controls in the order the layout lists them.
std::span<const int> page_controls(Page page);

// One row of the layout table: x and width may be measured from the client width W, from c = (W - 308) / 2 or
// from m = W / 2; a width measured from W is at least 1.
struct Placement {
  enum class From : std::uint8_t { Left, Width, C, M };
  std::uint32_t pages;  // pages the row applies to
  int id;
  From x_from;
  int x, y;
  bool width_from_w;  // width = max(1, W - width) instead of width
  int width, height;
};
// The logical rectangle of a control on a page at client width W (unscrolled), or none when the page does
// not place it.
std::optional<platform::winsys::Rect> placement(Page page, int id, int width);

// The scroll range: the content is this many logical units high.
inline constexpr int content_height = 790;
int clamp_scroll(int scroll, int client_height);

// What the command line asks for: the visual review and its scenario word.
struct Options {
  bool visual_review = false;
  std::string scenario = "main";
  // Not part of the command line: tests and benchmarks open several windows in one process or drive the
  // command queue themselves.
  std::string class_name = std::string(kClassName);
  bool start_worker = true;
};
Options options(std::span<const std::string> args);  // args after the program name

// The update row as the window keeps it.
struct Notice {
  std::string text;
  std::optional<update_release::Release> release;
  bool running = false;
  bool manual = false;
};

using DeviceLists = std::pair<std::vector<voice_audio::Endpoint>, std::vector<voice_audio::Endpoint>>;
using DeviceResult = platform::Result<DeviceLists>;

// The identity of the files the tick re-reads (the installation id, paired contacts, local names, pending
// invitations and the folder of introduced contacts); equal stamps mean nothing there changed.
std::vector<std::string> contact_files_stamp();

struct State {
  platform::Sender<voice_call::Command> commands;
  std::optional<platform::Receiver<update_release::CheckResult>> update_results;
  std::optional<platform::Receiver<DeviceResult>> device_results;
  Notice notice;
  std::vector<std::string> contacts;
  std::vector<voice_audio::Endpoint> inputs;
  std::vector<voice_audio::Endpoint> outputs;
  std::string status;
  std::string signature;
  contact_rename::RenameConfirmation rename;
  ringtone::Settings ring;
  Clock::time_point last_probe;
  voice_call::SharedView view;
  std::optional<ringtone::Ringer> ringer;
  Handle hwnd;
  std::unique_ptr<brand::Ui> ui;
  control_table::Controls controls;
  contact_names::Names names;
  std::int32_t scroll = 0;
  bool visual_review = false;
  bool audio_required = false;
  bool show_audio = false;
  // Save & continue was pressed during the running call or test: its controls show even while audio choices
  // are still required. Cleared once the call or test has ended.
  bool call_controls = false;
  // The contact files as last read by the tick; the tick reads them again only when this changes.
  std::optional<std::vector<std::string>> files_stamp;
  // The threads behind update_results and device_results. The window never waits for them while it runs: each
  // is replaced only once it has finished, and the window's end stops and joins them.
  platform::OwnedThread update_check;
  platform::OwnedThread device_probe;

  Handle at(int control_id) const { return controls.at(control_id); }
  Page page() const;
  void layout();

  // Actions (voice_desktop_proc.cpp).
  std::optional<std::string> current() const;
  std::optional<voice_audio::Selection> selection() const;
  platform::Status save_speech();
  platform::Status save_ring();
  void stop_ring();
  void name_field();

  // Timer, status and enabling (voice_desktop_status.cpp).
  void tick();
  // Brings the controls in line with the View and the window's own state: takes the update check's answer, then
  // apply(shown(shown_inputs(view))).
  void apply_view();
  // What the rules read: one reading of the View, the list selections and the window's own state.
  struct ShownInputs shown_inputs(const voice_call::ViewFields& view) const;
  // The one step that sets enabling, texts, the page's layout when it changed, and visibility.
  void apply(const struct Shown& shown);
  void apply(const struct UpdateRow& row);
  // The update row as the rule has it now (after a layout).
  void show_update_row();
  void reload();
  void reload_contacts();
  void check_updates(bool manual);
  void recover_startup_audio();
  bool contact_selected() const;


  // Painting (voice_desktop_paint.cpp).
  static void paint(const brand::Canvas& canvas, const State& state, int width, Page page,
                    const voice_call::ViewFields& view);
};

// Writes the text into the View, ends a pending incoming call there and marks it busy; sent right before a
// command that starts something.
void mark_busy(voice_call::View& view, std::string_view text);

// Fills a drop-down list with the endpoints' names and selects a row.
void choices(Handle list, const std::vector<voice_audio::Endpoint>& rows, std::optional<int> selected);
// The ringer list: "Windows default output" first, then the endpoints.
void ring_choices(Handle list, const std::vector<voice_audio::Endpoint>& rows, std::optional<int> selected);
// The ringer list's row for the ring settings' output: 0 for the default output, else its row in outputs + 1.
std::optional<int> ring_row(const ringtone::Settings& ring, const std::vector<voice_audio::Endpoint>& outputs);

// The worker's status as a person reads it (the prefix table).
std::string translate_status(std::string_view status);

// What the status line shows, from the View, the page and the window's own state.
struct StatusInputs {
  voice_call::ViewFields view;
  Page page = Page::Main;
  bool has_selection = false;
  bool ringer_selected = false;
  bool no_contacts = false;
  std::string own;
};
std::string status_line(const StatusInputs& in);

// Which controls are enabled, by id.
struct EnablingInputs {
  voice_call::ViewFields view;
  bool has_selection = false;
  bool contact_selected = false;
};
bool enabled(int control_id, const EnablingInputs& in);

// The update row: Check for updates, its notice, Download update and Later (offered together).
struct UpdateRow {
  bool check_shown = false;
  bool check_enabled = false;
  bool notice_shown = false;
  bool offered = false;
  std::string notice;
};
UpdateRow update_row(const voice_call::ViewFields& view, Page page, const Notice& notice, bool visual_review);

// A change of this text lays the page out again.
std::string layout_signature(Page page, const voice_call::ViewFields& view, std::string_view own_status);

struct ShownInputs {
  voice_call::ViewFields view;
  Page page = Page::Main;
  bool has_selection = false;
  bool contact_selected = false;
  bool ringer_selected = false;
  bool no_contacts = false;
  std::string own;  // the window's own status message
  Notice notice;
  bool visual_review = false;
};
// Everything the controls show that the View and the window's state decide.
struct Shown {
  control_table::Enabling enabling;  // every control the enabling rule decides
  std::string mute;                            // "Mute" or "Unmute"
  std::string status;
  std::string signature;
  // On the main page Call shows when idle, End call and Mute during a call or test; elsewhere the layout decides.
  std::optional<bool> call_shown;
  UpdateRow update;
};
Shown shown(const ShownInputs& in);

// The window: its owner, holding the State and the call worker; dropping it shuts down in order. Each message is
// handled by a few lines on the State. Before the State is attached the window only needs the Ui (control
// colours) and ends the loop when the window goes away.
class Window final : public platform::winsys::Owner {
 public:
  static platform::Result<std::unique_ptr<Window>> open(const Options& options);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  State& state() { return *state_; }
  const State& state() const { return *state_; }
  Handle handle() const { return hwnd_; }
  // The commands sent to the worker when none was started.
  platform::Receiver<voice_call::Command>* commands() { return receiver_ ? &*receiver_ : nullptr; }
  // The single-instance lock, let go as soon as the window is gone (before its threads are waited for).
  void hold(platform::NamedMutex instance) { instance_ = std::move(instance); }

  void command(Handle window, int control_id, int notification) override;
  void timer(Handle window, int timer_id) override;
  void paint(Handle window, platform::winsys::Painter& painter) override;
  void size(Handle window, platform::winsys::Size client) override;
  void scroll(Handle window, platform::winsys::ScrollRequest request, int track_position) override;
  void wheel(Handle window, int delta) override;
  void activate(Handle window, bool active) override;
  void dpi_changed(Handle window, int dpi, platform::winsys::Rect suggested) override;
  void close(Handle window) override;
  void destroy(Handle window) override;
  bool draw_item(Handle window, platform::winsys::DrawItem& item) override;
  std::optional<platform::winsys::ControlColors> control_colors(Handle window,
                                                                platform::winsys::ControlKind kind) override;
  std::optional<platform::winsys::Size> minimum_size(Handle window) override;

 private:
  Window() = default;
  // The tick: the State's own (a member of the State, as its rules name it).
  void tick();
  void on_list_chosen(int control_id);
  void on_call();
  void on_answer();
  void on_decline();
  void on_end_call();
  void on_mute();
  void on_refresh();
  void on_contacts_window();
  void on_test_ring();
  void on_device_test(int control_id);
  void on_rename();
  void on_audio_settings();
  void on_save_continue();
  void on_details();
  void on_check_updates();
  void on_download();
  void on_later();

  const brand::Ui* ui_ = nullptr;
  bool attached_ = false;
  std::unique_ptr<State> state_;
  Handle hwnd_;
  std::optional<platform::Receiver<voice_call::Command>> receiver_;
  voice_call::SharedView worker_view_;
  platform::OwnedThread worker_;
  std::optional<platform::NamedMutex> instance_;
};

// The whole window from the command line: single instance, window, loop and shutdown.
platform::Status run();

// In the visual review only: the texts of the sample data.
namespace sample {
inline constexpr std::string_view status = "Visual review · sample data. No live actions.";
}  // namespace sample

}  // namespace voice_desktop
