// The calling window's Window: its messages, one handler per button, and the user's actions.
#include <algorithm>

#include "audio/sidetone_level.h"
#include "contacts/name_rules.h"
#include "core/build_settings.h"
#include "core/unicode.h"
#include "core/update_network.h"
#include "platform/process.h"
#include "ui/voice_desktop.h"

namespace voice_desktop {

namespace ws = platform::winsys;
using platform::Error;
using platform::Status;
using voice_call::Command;

namespace {

// Turns window messages into changes of the State and commands for the call worker. A button or
// list message reaches a handler that reads the list selections, saves settings or queues a
// Command, and writes its outcome into the State. apply_view() then brings the controls in line,
// so handlers seldom touch controls themselves. Messages that need the State are ignored until it
// is attached. Starting a call, answer or device test marks the shared View busy before the
// command is queued, and the View's mutex is held only for short reads and writes.
constexpr std::string_view kReviewOnly =
    "Visual review only. No call, audio test, installation, or settings change was performed.";

// Buttons that would act on a call, a device, a stored name or the Contacts window. In the visual
// review command() answers them with kReviewOnly; buttons not listed here, such as Audio settings
// or Details, still reach their handlers.
bool live_in_review(int control_id) {
  switch (control_id) {
    case id::call: case id::answer: case id::decline: case id::end_call: case id::mute: case id::refresh:
    case id::contacts_window: case id::test_ring: case id::test_microphone: case id::test_headphones:
    case id::rename:
      return true;
    default:
      return false;
  }
}

// Wraps one of the Command alternatives and queues it for the worker. Handlers return without
// waiting for the outcome, which they see later through the View.
template <class T>
void send(State& s, T value) {
  s.commands.try_send(Command{std::move(value)});
}

// The new page starts at its top. The empty signature no longer matches the computed one, so the
// next apply lays the page out again.
void change_page(State& s) {
  s.scroll = 0;
  s.signature.clear();
}

// A choice in one of the audio lists is saved at once, unless a call or test holds the devices.
void audio_list_chosen(State& s, int control_id) {
  auto v = s.view->copy();
  // The choice stays in the list but is neither saved nor reported while a call is running or
  // ringing.
  if (v.busy || v.incoming) return;
  Status saved;
  if (control_id == id::microphone || control_id == id::headphones) {
    // Speech devices are stored only as a pair. With a microphone chosen and no headphones yet,
    // the user gets a hint in the status line instead of an error box.
    if (!s.selection()) {
      s.status = "Choose both Microphone and Headphones to save your audio choices.";
      return;
    }
    saved = s.save_speech();
  } else {
    saved = s.save_ring();
  }
  if (!saved) {
    s.status = "Could not save this selection. Select it again to retry.";
    brand::alert(s.hwnd, saved.error().text());
  }
}

void sidetone_chosen(State& s) {
  if (s.visual_review) return;
  auto row = ws::list_selection(s.at(id::sidetone));
  if (!row) return;
  // Rows are steps of ten: row 3 stores level 30. Unlike the device lists, this one does not look
  // at busy or incoming, so the level can be changed during a call.
  if (auto saved = voice_audio::save_sidetone(static_cast<std::uint8_t>(*row * 10)); !saved) {
    brand::alert(s.hwnd, saved.error().text());
  } else {
    s.status = "Sidetone saved. Use a headset to avoid feedback.";
  }
}

}  // namespace

// ---- one handler per button ----

void Window::command(Handle, int control_id, int notification) {
  if (!attached_) return;
  // List choices leave here, so on_list_chosen() calls apply_view() itself.
  if (notification == ws::notify::selchange) return on_list_chosen(control_id);
  if (notification != ws::notify::clicked) return;
  if (state_->visual_review && live_in_review(control_id)) {
    brand::alert(state_->hwnd, kReviewOnly);
    // The controls are refreshed even though nothing ran, as after an ordinary click.
    return state_->apply_view();
  }
  switch (control_id) {
    case id::call: on_call(); break;
    case id::answer: on_answer(); break;
    case id::decline: on_decline(); break;
    case id::end_call: on_end_call(); break;
    case id::mute: on_mute(); break;
    case id::refresh: on_refresh(); break;
    case id::contacts_window: on_contacts_window(); break;
    case id::test_ring: on_test_ring(); break;
    case id::test_microphone:
    case id::test_headphones: on_device_test(control_id); break;
    case id::rename: on_rename(); break;
    case id::audio_settings: on_audio_settings(); break;
    case id::save_continue: on_save_continue(); break;
    case id::details: on_details(); break;
    case id::check_updates: on_check_updates(); break;
    case id::download: on_download(); break;
    case id::later: on_later(); break;
    default: break;
  }
  // Handlers change only State and View; this call makes their result visible, including a page
  // change or a cleared signature.
  state_->apply_view();
}

void Window::on_end_call() { send(*state_, Command::Hangup{}); }

void Window::on_refresh() { state_->reload(); }

void Window::on_audio_settings() {
  state_->show_audio = true;
  change_page(*state_);
}

void Window::on_check_updates() { state_->check_updates(true); }

// Dropping both the release and its text withdraws the offer until another check supplies one.
void Window::on_later() {
  state_->notice.release.reset();
  state_->notice.text.clear();
}

void Window::on_call() {
  State& s = *state_;
  auto contact = s.current();
  auto selection = s.selection();
  // Without a contact and both speech devices the click does nothing, and the View is not marked
  // busy.
  if (contact && selection) {
    mark_busy(*s.view, "Preparing call…");
    send(s, Command::Call{*contact, *selection});
  }
}

void Window::on_answer() {
  State& s = *state_;
  // Answering needs both speech devices. Without them the ringtone keeps sounding and the call
  // stays pending, so the user can still choose devices or decline.
  if (auto selection = s.selection()) {
    s.stop_ring();
    mark_busy(*s.view, "Answering…");
    send(s, Command::Answer{*selection});
  }
}

void Window::on_decline() {
  State& s = *state_;
  s.stop_ring();
  send(s, Command::Decline{});
}

void Window::on_mute() {
  State& s = *state_;
  // The flag is read under the lock, which ends with the block, so the command is queued with the
  // mutex free. The View itself is not changed here.
  bool muted;
  {
    std::lock_guard lock(s.view->mutex);
    muted = s.view->muted;
  }
  send(s, Command::SetMuted{!muted});
}

void Window::on_contacts_window() {
  State& s = *state_;
  auto exe = platform::executable_path();
  // Contacts runs as a separate process from this same executable, started with the argument
  // contacts-ui. A failure to find the executable path and a failure to start it end in the same
  // alert.
  Status started = exe ? platform::spawn_detached(*exe, {"contacts-ui"}) : Status(exe.error());
  if (!started) brand::alert(s.hwnd, "Could not open Contacts.\n\n" + started.error().text());
}

void Window::on_test_ring() {
  State& s = *state_;
  // Saving first makes the test use the output and volume now selected, since save_ring() hands
  // them to the ringer. At volume 0 the choice is still saved, but a message replaces the silent
  // test.
  if (auto saved = s.save_ring(); !saved) {
    brand::alert(s.hwnd, saved.error().text());
  } else if (s.ring.volume > 0) {
    s.ringer->test();
  } else {
    brand::alert(s.hwnd, "Ring volume is zero. Increase it to hear the test.");
  }
}

void Window::on_device_test(int control_id) {
  State& s = *state_;
  // Both devices are required for either test, because the commands carry a whole Selection.
  auto selection = s.selection();
  if (!selection) {
    brand::alert(s.hwnd, "Choose a microphone and playback device first.");
    return;
  }
  mark_busy(*s.view, "Starting audio test…");
  if (control_id == id::test_microphone) {
    send(s, Command::TestMicrophone{*selection});
  } else {
    send(s, Command::TestPlayback{*selection});
  }
}

void Window::on_rename() {
  State& s = *state_;
  auto contact = s.current();
  if (!contact) return;
  // The name is trimmed before it is checked and compared, so added outer spaces alone count as
  // unchanged.
  std::string typed(unicode::trim(brand::value(s.at(id::rename_field))));
  if (!name_rules::is_valid_name(typed)) {
    brand::alert(s.hwnd, "Enter a contact name of 1–80 characters.");
    return;
  }
  std::string shown = contact_names::display(s.names, *contact);
  Handle button = s.at(id::rename);
  // Typing the shown name back also cancels a confirmation that was waiting, and the button
  // returns to its first label.
  if (typed == shown) {
    s.rename.clear();
    brand::text(button, "Rename contact");
    // Renaming takes two presses. While confirm() returns false, nothing is stored and the button
    // asks for confirmation; once it returns true for this contact and text, the name is saved.
    s.status = "Name unchanged. Use Add contact / invite to add someone new.";
  } else if (!s.rename.confirm(*contact, typed)) {
    brand::text(button, "Confirm rename");
    s.status = "Rename " + shown + " to " + typed +
               "? This edits the existing contact. To add someone new, use Add contact / invite.";
  } else {
    brand::text(button, "Rename contact");
    if (auto saved = contact_names::set(*contact, typed); !saved) {
      brand::alert(s.hwnd, saved.error().text());
    } else {
      s.status = "Contact name saved";
      // Reloading brings the stored name back into the window's own lists.
      s.reload();
    }
  }
}

void Window::on_save_continue() {
  State& s = *state_;
  if (s.view->copy().busy) {
    // Back to End call and Mute. The running call or test keeps its devices and their lists stay locked, so
    // nothing is saved; choices still required take the page again once it ends.
    s.show_audio = false;
    // Needed when audio choices are still required: without it the required audio page would keep
    // covering End call and Mute.
    s.call_controls = true;
    change_page(s);
    return;
  }
  if (!s.visual_review) {
    // Speech devices are saved first, then the ringer. The first failure stops the loop and leaves
    // the audio page open; if only the ringer fails, the speech choice is already stored.
    for (Status (State::*save)() : {&State::save_speech, &State::save_ring}) {
      if (auto saved = (s.*save)(); !saved) {
        s.status = "Choose and save all three audio devices before continuing.";
        brand::alert(s.hwnd, saved.error().text());
        return;
      }
    }
  }
  // Reached only once both saves succeeded, or in the visual review, where they are skipped.
  // Clearing the requirement is what lets the window leave the audio page.
  s.audio_required = false;
  s.status = "Audio choices saved";
  s.show_audio = false;
  change_page(s);
}

void Window::on_details() {
  State& s = *state_;
  // Status and ring problem come from one copy, so they belong to the same moment.
  auto v = s.view->copy();
  brand::alert(s.hwnd, v.status + "\n" + v.ring_problem + "\n\nBuild: " SECURE_TOLLVANE_BUILD_LABEL);
}

void Window::on_download() {
  State& s = *state_;
  auto v = s.view->copy();
  // No browser is opened while a call rings or runs, or when no release is on offer.
  if (v.incoming || v.busy || !s.notice.release) return;
  if (update_network::open(update_release::Release(*s.notice.release))) {
    // Success withdraws the offer and leaves only the text; on failure the release is kept, so
    // Download update can be pressed again.
    s.notice.release.reset();
    s.notice.text = "Download opened in your browser. Install when you are ready.";
  } else {
    s.notice.text = "Could not open the browser. Try Download update again.";
  }
}

void Window::on_list_chosen(int control_id) {
  State& s = *state_;
  switch (control_id) {
    case id::contact_list:
      s.name_field();
      // Forces a new layout for the newly chosen contact.
      s.signature.clear();
      break;
    case id::microphone:
    case id::headphones:
    case id::ringer:
    case id::ring_volume:
      if (s.visual_review) return;  // sample devices: nothing to save
      audio_list_chosen(s, control_id);
      break;
    case id::sidetone: sidetone_chosen(s); break;
    default: return;  // other lists change nothing
  }
  s.apply_view();
}


// Text and both flags change under one lock, so a reader that takes the lock never sees the new
// text with the old flags. Callers must not hold the mutex already.
void mark_busy(voice_call::View& view, std::string_view text) {
  std::lock_guard lock(view.mutex);
  view.status = std::string(text);
  view.incoming = false;
  view.busy = true;
}

// The list row is used as an index into contacts, so the two must keep the same order. With three
// contacts only rows 0 to 2 give a result; no selection gives none.
std::optional<std::string> State::current() const {
  auto row = ws::list_selection(at(id::contact_list));
  if (!row || *row < 0 || static_cast<std::size_t>(*row) >= contacts.size()) return std::nullopt;
  return contacts[static_cast<std::size_t>(*row)];
}

// Gives both devices or nothing. Rows index inputs and outputs directly, so each list must be
// filled in the order of its vector.
std::optional<voice_audio::Selection> State::selection() const {
  auto in = ws::list_selection(at(id::microphone));
  auto out = ws::list_selection(at(id::headphones));
  if (!in || !out || *in < 0 || *out < 0) return std::nullopt;
  if (static_cast<std::size_t>(*in) >= inputs.size() || static_cast<std::size_t>(*out) >= outputs.size())
    return std::nullopt;
  return voice_audio::Selection{inputs[static_cast<std::size_t>(*in)], outputs[static_cast<std::size_t>(*out)]};
}

Status State::save_speech() {
  auto s = selection();
  if (!s) return Error::other("Choose both a microphone and a playback device.");
  if (auto saved = voice_audio::save(*s); !saved) return saved;
  status = "Microphone and Headphones selections saved";
  return {};
}

Status State::save_ring() {
  auto row = ws::list_selection(at(id::ringer));
  if (!row || *row < 0) return Error::other("The saved ringing output is unavailable. Choose a device.");
  std::optional<voice_audio::Endpoint> output;
  // Row 0 is the Windows default and leaves output empty. Later rows are shifted by one: row 3
  // means outputs[2].
  if (*row >= 1) {
    if (static_cast<std::size_t>(*row - 1) >= outputs.size())
      return Error::other("Choose an available ringing output.");
    output = outputs[static_cast<std::size_t>(*row - 1)];
  }
  auto volume = ws::list_selection(at(id::ring_volume));
  if (!volume || *volume < 0) return Error::other("Choose a ringtone volume.");
  // Volume rows are steps of ten, so row 7 becomes 70 and row 0 is silent.
  ringtone::Settings settings{output, static_cast<std::uint8_t>(*volume * 10)};
  if (auto saved = ringtone::save(settings); !saved) return saved;
  // Memory and ringer follow only after the save succeeded, so a failed save leaves the previous
  // settings in use.
  ring = settings;
  ringer->settings(settings);
  status = "Ringer selection saved";
  return {};
}

// Silences the ringer for the call now in the View. The id is copied out first so that the mutex
// is free when the ringer is called.
void State::stop_ring() {
  std::string call_id;
  {
    std::lock_guard lock(view->mutex);
    call_id = view->call_id;
  }
  ringer->silence(call_id);
}

void State::name_field() {
  // A confirmation begun for one contact must not carry over to the next, so both the pending
  // rename and the button label are reset.
  rename.clear();
  brand::text(at(id::rename), "Rename contact");
  std::string name;
  if (auto contact = current()) {
    // The field shows only a name stored in names; a contact without one, or no selection, leaves
    // it empty.
    if (auto it = names.find(*contact); it != names.end()) name = it->second;
  }
  brand::text(at(id::rename_field), name);
}

// ---------------------------------------------------------------- the procedure

namespace {
constexpr int kLine = 24, kPage = 200, kWheelStep = 48;
}  // namespace

void Window::timer(Handle, int) {
  // Runs on every timer message, even before the State is attached.
  platform::reap_released_children();
  if (attached_) tick();
}

void Window::tick() { state_->tick(); }

void Window::paint(Handle window, ws::Painter& painter) {
  if (!attached_) return;
  int width = state_->ui->size(window).width;
  Page page = state_->page();
  // Page, width and View are read once before painting, so the whole frame is drawn from the same
  // values even if the worker changes the View meanwhile.
  auto view = state_->view->copy();
  const State& s = *state_;
  state_->ui->paint(painter, window,
                    [&](const brand::Canvas& canvas) { State::paint(canvas, s, width, page, view); });
}

void Window::size(Handle, ws::Size) {
  if (attached_) state_->layout();
}

void Window::scroll(Handle window, ws::ScrollRequest request, int track_position) {
  if (!attached_) return;
  State& s = *state_;
  switch (request) {
    case ws::ScrollRequest::LineUp: s.scroll -= kLine; break;
    case ws::ScrollRequest::LineDown: s.scroll += kLine; break;
    case ws::ScrollRequest::PageUp: s.scroll -= kPage; break;
    case ws::ScrollRequest::PageDown: s.scroll += kPage; break;
    case ws::ScrollRequest::ThumbTrack:
    case ws::ScrollRequest::ThumbPosition: s.scroll = track_position; break;
    default: break;
  }
  (void)window;
  s.layout();
}

void Window::wheel(Handle, int delta) {
  if (!attached_) return;
  // A positive delta moves toward the top: 240 is two steps and takes 96 off the scroll position.
  state_->scroll -= (delta / 120) * kWheelStep;
  state_->layout();
}

void Window::activate(Handle, bool active) {
  // Coming back to the window rereads the contacts at once rather than leaving it to the tick. The
  // visual review keeps its sample data.
  if (!attached_ || !active || state_->visual_review) return;
  state_->reload_contacts();
  state_->apply_view();
}

void Window::dpi_changed(Handle window, int dpi, ws::Rect suggested) {
  if (!attached_) return;
  auto fresh = std::make_unique<brand::Ui>(dpi);
  for (const auto& [control_id, handle] : state_->controls.all()) ws::set_font(handle, fresh->body_font);
  state_->ui = std::move(fresh);  // the old fonts go only after every control has the new one
  // ui_ is a plain pointer to the Ui that State owns; the old one has just been destroyed, and
  // drawing and colour requests go through ui_.
  ui_ = state_->ui.get();
  ws::set_window_rect(window, suggested);
  state_->layout();
}

void Window::close(Handle window) {
  // Quit is queued before the window is destroyed, because destroying it leads to destroy(), which
  // ends the message loop.
  if (attached_) state_->commands.try_send(Command{Command::Quit{}});
  ws::destroy(window);
}

void Window::destroy(Handle window) {
  ws::kill_timer(window, kTimer);
  ws::post_quit(0);
}

bool Window::draw_item(Handle, ws::DrawItem& item) {
  // Needs only the Ui, not the State, so buttons can be drawn before the State is attached.
  return ui_ != nullptr && ui_->draw_button(item);
}

std::optional<ws::ControlColors> Window::control_colors(Handle, ws::ControlKind kind) {
  if (ui_ == nullptr) return std::nullopt;
  return ui_->colors(kind);
}

std::optional<ws::Size> Window::minimum_size(Handle window) { return brand::minimum_size(window); }

}  // namespace voice_desktop
