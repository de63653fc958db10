#pragma once

// The calling window: contacts, calls, audio settings with device tests, and the update row.
// Files: voice_desktop_start.cpp (controls, pages, layout, opening and shutdown), voice_desktop_proc.cpp
// (procedure and actions), voice_desktop_status.cpp (timer, status line, enabling, reloads),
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

// The window's one timer: the tick.
inline constexpr int kTimer = 1;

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
  std::string class_name = "SecureTollvaneVoiceQ8Visual";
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
  void command(int control_id, int notification);

  // Timer, status and enabling (voice_desktop_status.cpp).
  void tick();
  // Brings the controls in line with the View and the window's own state: the update check's answer, enabling,
  // texts, the page's layout when it changed, and the update row.
  void apply_view();
  // The update row: Check for updates, its notice, Download update and Later.
  void show_update_row();
  void reload();
  void reload_contacts();
  void check_updates(bool manual);
  void recover_startup_audio();
  bool contact_selected() const;
  std::string layout_signature(Page page, const voice_call::ViewFields& view) const;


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

// The window's owner: a switch over its messages, each handled by a few lines on the State it holds. Before the
// State exists it only needs the Ui (control colours) and ends the loop when the window goes away.
class Procedure final : public platform::winsys::Owner {
 public:
  State* state = nullptr;
  const brand::Ui* ui = nullptr;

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
};

// The running calling window: its State, procedure and call worker. Dropping it shuts down in order.
class Window {
 public:
  static platform::Result<std::unique_ptr<Window>> open(const Options& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  State& state() { return *state_; }
  Handle handle() const { return hwnd_; }
  // The commands sent to the worker when none was started.
  platform::Receiver<voice_call::Command>* commands() { return receiver_ ? &*receiver_ : nullptr; }
  // The single-instance lock, let go as soon as the window is gone (before its threads are waited for).
  void hold(platform::NamedMutex instance) { instance_ = std::move(instance); }

 private:
  Window() = default;
  std::unique_ptr<Procedure> proc_;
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
