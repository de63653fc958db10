// The calling window's procedure and the user's actions.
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

constexpr std::string_view kReviewOnly =
    "Visual review only. No call, audio test, installation, or settings change was performed.";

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

template <class T>
void send(State& s, T value) {
  s.commands.try_send(Command{std::move(value)});
}

// ---- one handler per button ----

void on_call(State& s) {
  auto contact = s.current();
  auto selection = s.selection();
  if (contact && selection) {
    mark_busy(*s.view, "Preparing call…");
    send(s, Command::Call{*contact, *selection});
  }
}

void on_answer(State& s) {
  if (auto selection = s.selection()) {
    s.stop_ring();
    mark_busy(*s.view, "Answering…");
    send(s, Command::Answer{*selection});
  }
}

void on_decline(State& s) {
  s.stop_ring();
  send(s, Command::Decline{});
}

void on_mute(State& s) {
  bool muted;
  {
    std::lock_guard lock(s.view->mutex);
    muted = s.view->muted;
  }
  send(s, Command::SetMuted{!muted});
}

void on_contacts_window(State& s) {
  auto exe = platform::executable_path();
  Status started = exe ? platform::spawn_detached(*exe, {"contacts-ui"}) : Status(exe.error());
  if (!started) brand::alert(s.hwnd, "Could not open Contacts.\n\n" + started.error().text());
}

void on_test_ring(State& s) {
  if (auto saved = s.save_ring(); !saved) {
    brand::alert(s.hwnd, saved.error().text());
  } else if (s.ring.volume > 0) {
    s.ringer->test();
  } else {
    brand::alert(s.hwnd, "Ring volume is zero. Increase it to hear the test.");
  }
}

void on_device_test(State& s, int control_id) {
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

void on_rename(State& s) {
  auto contact = s.current();
  if (!contact) return;
  std::string typed(unicode::trim(brand::value(s.at(id::rename_field))));
  if (!name_rules::is_valid_name(typed)) {
    brand::alert(s.hwnd, "Enter a contact name of 1–80 characters.");
    return;
  }
  std::string shown = contact_names::display(s.names, *contact);
  Handle button = s.at(id::rename);
  if (typed == shown) {
    s.rename.clear();
    brand::text(button, "Rename contact");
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
      s.reload();
    }
  }
}

void change_page(State& s) {
  s.scroll = 0;
  s.signature.clear();
}

void on_save_continue(State& s) {
  if (s.view->copy().busy) {
    // Back to End call and Mute. The running call or test keeps its devices and their lists stay locked, so
    // nothing is saved; choices still required take the page again once it ends.
    s.show_audio = false;
    s.call_controls = true;
    change_page(s);
    return;
  }
  if (!s.visual_review) {
    for (Status (State::*save)() : {&State::save_speech, &State::save_ring}) {
      if (auto saved = (s.*save)(); !saved) {
        s.status = "Choose and save all three audio devices before continuing.";
        brand::alert(s.hwnd, saved.error().text());
        return;
      }
    }
  }
  s.audio_required = false;
  s.status = "Audio choices saved";
  s.show_audio = false;
  change_page(s);
}

void on_details(State& s) {
  auto v = s.view->copy();
  brand::alert(s.hwnd, v.status + "\n" + v.ring_problem + "\n\nBuild: " SECURE_TOLLVANE_BUILD_LABEL);
}

void on_download(State& s) {
  auto v = s.view->copy();
  if (v.incoming || v.busy || !s.notice.release) return;
  if (update_network::open(update_release::Release(*s.notice.release))) {
    s.notice.release.reset();
    s.notice.text = "Download opened in your browser. Install when you are ready.";
  } else {
    s.notice.text = "Could not open the browser. Try Download update again.";
  }
}

void clicked(State& s, int control_id) {
  if (s.visual_review && live_in_review(control_id)) {
    brand::alert(s.hwnd, kReviewOnly);
    return;
  }
  switch (control_id) {
    case id::call: on_call(s); break;
    case id::answer: on_answer(s); break;
    case id::decline: on_decline(s); break;
    case id::end_call: send(s, Command::Hangup{}); break;
    case id::mute: on_mute(s); break;
    case id::refresh: s.reload(); break;
    case id::contacts_window: on_contacts_window(s); break;
    case id::test_ring: on_test_ring(s); break;
    case id::test_microphone:
    case id::test_headphones: on_device_test(s, control_id); break;
    case id::rename: on_rename(s); break;
    case id::audio_settings:
      s.show_audio = true;
      change_page(s);
      break;
    case id::save_continue: on_save_continue(s); break;
    case id::details: on_details(s); break;
    case id::check_updates: s.check_updates(true); break;
    case id::download: on_download(s); break;
    case id::later:
      s.notice.release.reset();
      s.notice.text.clear();
      break;
    default: break;
  }
}

// A choice in one of the audio lists is saved at once, unless a call or test holds the devices.
void audio_list_chosen(State& s, int control_id) {
  auto v = s.view->copy();
  if (v.busy || v.incoming) return;
  Status saved;
  if (control_id == id::microphone || control_id == id::headphones) {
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
  if (auto saved = voice_audio::save_sidetone(static_cast<std::uint8_t>(*row * 10)); !saved) {
    brand::alert(s.hwnd, saved.error().text());
  } else {
    s.status = "Sidetone saved. Use a headset to avoid feedback.";
  }
}

void list_chosen(State& s, int control_id) {
  switch (control_id) {
    case id::contact_list:
      s.name_field();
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

}  // namespace

void mark_busy(voice_call::View& view, std::string_view text) {
  std::lock_guard lock(view.mutex);
  view.status = std::string(text);
  view.incoming = false;
  view.busy = true;
}

void State::command(int control_id, int notification) {
  if (notification == ws::notify::selchange) {
    list_chosen(*this, control_id);
  } else if (notification == ws::notify::clicked) {
    clicked(*this, control_id);
    apply_view();
  }
}

std::optional<std::string> State::current() const {
  auto row = ws::list_selection(at(id::contact_list));
  if (!row || *row < 0 || static_cast<std::size_t>(*row) >= contacts.size()) return std::nullopt;
  return contacts[static_cast<std::size_t>(*row)];
}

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
  if (*row >= 1) {
    if (static_cast<std::size_t>(*row - 1) >= outputs.size())
      return Error::other("Choose an available ringing output.");
    output = outputs[static_cast<std::size_t>(*row - 1)];
  }
  auto volume = ws::list_selection(at(id::ring_volume));
  if (!volume || *volume < 0) return Error::other("Choose a ringtone volume.");
  ringtone::Settings settings{output, static_cast<std::uint8_t>(*volume * 10)};
  if (auto saved = ringtone::save(settings); !saved) return saved;
  ring = settings;
  ringer->settings(settings);
  status = "Ringer selection saved";
  return {};
}

void State::stop_ring() {
  std::string call_id;
  {
    std::lock_guard lock(view->mutex);
    call_id = view->call_id;
  }
  ringer->silence(call_id);
}

void State::name_field() {
  rename.clear();
  brand::text(at(id::rename), "Rename contact");
  std::string name;
  if (auto contact = current()) {
    if (auto it = names.find(*contact); it != names.end()) name = it->second;
  }
  brand::text(at(id::rename_field), name);
}

// ---------------------------------------------------------------- the procedure

namespace {
constexpr int kLine = 24, kPage = 200, kWheelStep = 48;
}  // namespace

void Procedure::command(Handle, int control_id, int notification) {
  if (state != nullptr) state->command(control_id, notification);
}

void Procedure::timer(Handle, int) {
  platform::reap_released_children();
  if (state != nullptr) state->tick();
}

void Procedure::paint(Handle window, ws::Painter& painter) {
  if (state == nullptr) return;
  int width = state->ui->size(window).width;
  Page page = state->page();
  auto view = state->view->copy();
  const State& s = *state;
  state->ui->paint(painter, window,
                   [&](const brand::Canvas& canvas) { State::paint(canvas, s, width, page, view); });
}

void Procedure::size(Handle, ws::Size) {
  if (state != nullptr) state->layout();
}

void Procedure::scroll(Handle window, ws::ScrollRequest request, int track_position) {
  if (state == nullptr) return;
  switch (request) {
    case ws::ScrollRequest::LineUp: state->scroll -= kLine; break;
    case ws::ScrollRequest::LineDown: state->scroll += kLine; break;
    case ws::ScrollRequest::PageUp: state->scroll -= kPage; break;
    case ws::ScrollRequest::PageDown: state->scroll += kPage; break;
    case ws::ScrollRequest::ThumbTrack:
    case ws::ScrollRequest::ThumbPosition: state->scroll = track_position; break;
    default: break;
  }
  (void)window;
  state->layout();
}

void Procedure::wheel(Handle, int delta) {
  if (state == nullptr) return;
  state->scroll -= (delta / 120) * kWheelStep;
  state->layout();
}

void Procedure::activate(Handle, bool active) {
  if (state == nullptr || !active || state->visual_review) return;
  state->reload_contacts();
  state->apply_view();
}

void Procedure::dpi_changed(Handle window, int dpi, ws::Rect suggested) {
  if (state == nullptr) return;
  auto fresh = std::make_unique<brand::Ui>(dpi);
  for (const auto& [control_id, handle] : state->controls.all()) ws::set_font(handle, fresh->body_font);
  state->ui = std::move(fresh);  // the old fonts go only after every control has the new one
  ui = state->ui.get();
  ws::set_window_rect(window, suggested);
  state->layout();
}

void Procedure::close(Handle window) {
  if (state != nullptr) state->commands.try_send(Command{Command::Quit{}});
  ws::destroy(window);
}

void Procedure::destroy(Handle window) {
  ws::kill_timer(window, kTimer);
  ws::post_quit(0);
}

bool Procedure::draw_item(Handle, ws::DrawItem& item) {
  return ui != nullptr && ui->draw_button(item);
}

std::optional<ws::ControlColors> Procedure::control_colors(Handle, ws::ControlKind kind) {
  if (ui == nullptr) return std::nullopt;
  return ui->colors(kind);
}

std::optional<ws::Size> Procedure::minimum_size(Handle window) { return brand::minimum_size(window); }

}  // namespace voice_desktop
