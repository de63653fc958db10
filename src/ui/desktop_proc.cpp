/*
 * Routes the window's messages to the State and decides what the controls show. command() filters
 * clicks and hands each id to one State method; the ones that run a child go through start(), the
 * rest work here on the invitation box, the contacts list or another program. The enabling rule is
 * pure: shown_inputs() gathers the facts, shown() derives each control's state and apply() sets
 * it. The timer repeats this every tick, so edits to the box need no message of their own.
 */
#include "contacts/desktop_contacts.h"
#include "contacts/contact_names.h"
#include "ui/invitation_clipboard.h"
#include "contacts/invitation_files.h"
#include "contacts/invitation_text.h"
#include "core/unicode.h"
#include "ui/desktop.h"
#include "ui/invitation_files_window.h"

namespace desktop {

namespace ws = platform::winsys;
using platform::Error;

namespace {

constexpr std::string_view kNoContacts = "No contacts yet. Send or accept a contact invitation below.";
constexpr std::string_view kSomeUnreadable = "Some contact records could not be read";
constexpr std::string_view kLoaded =
    "Contact invitation loaded. Choose Review and accept to check it before adding this person.";
constexpr std::string_view kBusyOpening = "Finish or cancel the current action before opening an invitation.";
constexpr std::string_view kCopied = "Invitation text copied. Paste it into your message to the other person.";
constexpr std::string_view kCleared = "Invitation box cleared.";
constexpr std::string_view kSaved =
    "Invitation saved. Send the file; the recipient can open or drag it into Tollvane.";
constexpr std::string_view kNoVoice = "Could not open voice calling.";
constexpr std::string_view kNoSoundSettings = "Could not open Windows sound settings.";
constexpr std::string_view kNoSoundProgram =
    "Could not open Windows sound settings. No sound settings program is installed (for example pavucontrol).";

// The desktops' own sound settings, the first one installed is opened.
struct SoundSettings {
  std::string_view program;
  std::vector<std::string> args;
};
const std::vector<SoundSettings>& sound_programs() {
  static const std::vector<SoundSettings> programs = {
      {"gnome-control-center", {"sound"}},
      {"pavucontrol", {}},
      {"pavucontrol-qt", {}},
      {"mate-volume-control", {}},
      {"kcmshell5", {"kcm_pulseaudio"}},
  };
  return programs;
}

// Text that cannot be read counts as invalid and is not decoded.
bool valid_invitation(const State& s) {
  auto text = s.editor_text();
  return text && invitation_text::decode(*text);
}

// Commands that count while an action runs; the others wait for its end.
bool any_time(int control_id) {
  return control_id == id::refresh || control_id == id::cancel || control_id == id::sound_settings ||
         control_id == id::help;
}

}  // namespace

// ---------------------------------------------------------------- the window

void Window::command(Handle window, int control_id, int notification) {
  (void)window;
  // The box sends notifications through this same path, so it is excluded by id as well as by
  // notification.
  if (!attached_ || notification != ws::notify::clicked || control_id == id::editor) return;
  // Checked here as well as by disabling controls, because a command need not come from one:
  // sound_settings has none.
  if (state_.running() && !any_time(control_id)) return;
  switch (control_id) {
    case id::refresh: on_refresh(); break;
    case id::cancel: on_cancel(); break;
    case id::sound_settings: on_sound_settings(); break;
    case id::help: on_help(); break;
    case id::show_qr: on_show_qr(); break;
    case id::scan_qr: on_scan_qr(); break;
    case id::create: on_create(); break;
    case id::paste: on_paste(); break;
    case id::review: on_review(); break;
    case id::open: on_open(); break;
    case id::save: on_save(); break;
    case id::copy: on_copy(); break;
    case id::clear: on_clear(); break;
    case id::voice: on_voice(); break;
    default: break;
  }
}

void Window::on_refresh() { state_.refresh(); }
void Window::on_cancel() { state_.cancel_action(); }
void Window::on_sound_settings() { state_.sound_settings(); }
void Window::on_help() { show_help(state_.window); }
void Window::on_show_qr() { state_.start(kShowQr); }
void Window::on_scan_qr() { state_.start(kScanQr); }
void Window::on_create() { state_.start(kCreate); }
void Window::on_paste() { state_.paste_text(); }
void Window::on_review() { state_.start(kReview); }
void Window::on_open() { state_.open_invitation(); }
void Window::on_save() { state_.save_invitation(); }
void Window::on_copy() { state_.copy_text(); }
void Window::on_clear() { state_.clear(); }
void Window::on_voice() { state_.voice_calling(); }

void Window::timer(Handle window, int timer_id) {
  (void)window;
  if (attached_ && timer_id == kTimer) tick();
}

void Window::tick() {
  platform::reap_released_children();
  // Each path through poll() also ends in enable_controls(), so Save and Review follow the content
  // of the box within about a second after typing or clearing.
  if (state_.running()) state_.poll();
  else state_.enable_controls();
}

void Window::close(Handle window) {
  // A child that cannot be stopped keeps the window open, with its message on the status line, so
  // the action is not left without an owner.
  if (attached_ && !state_.cancel()) return;
  // Cleared before the window is destroyed, so commands, ticks and drops that arrive during
  // destruction do nothing.
  attached_ = false;
  ws::destroy(window);
}

void Window::destroy(Handle window) {
  // Runs without looking at attached_, which close() has already cleared by the time it destroys
  // the window.
  ws::kill_timer(window, kTimer);
  ws::post_quit(0);
}

void Window::drop(Handle window, const std::vector<std::string>& paths) {
  (void)window;
  auto path = invitation_files::dropped_file(paths);
  if (!attached_) return;
  // A drop is not held back here while an action runs; load_file() makes that check.
  if (!path) state_.problem(path.error());
  else state_.load_file(*path);
}

// ---------------------------------------------------------------- the status line and the list

void State::show(std::string_view status_text) const {
  ws::set_text(at(id::status), status_text);
}

void State::refresh() {
  const Handle list = at(id::contacts);
  ws::list_clear(list);
  const SavedContacts saved = read_saved_contacts();
  auto names = contact_names::load();
  // If the names cannot be loaded, the contacts are still listed, using this empty set.
  const contact_names::Names none;
  for (const auto& seat : saved.seats)
    ws::list_add(list, unicode::to_utf16(contact_names::display(names ? *names : none, seat)));
  if (saved.seats.empty()) ws::list_add(list, unicode::to_utf16(kNoContacts));
  // Independent of the line above: with no readable contact and a read problem, both notes appear
  // in the list.
  if (saved.problem) ws::list_add(list, unicode::to_utf16(kSomeUnreadable));
  enable_controls();
}

bool enabled(int control_id, const EnablingInputs& in) {
  switch (control_id) {
    case id::show_qr: case id::scan_qr: case id::create: case id::paste: case id::editor: case id::open:
    case id::clear: case id::copy:
      return !in.running;
    case id::cancel: return in.running;
    case id::save: case id::review: return !in.running && in.valid_invitation;
    // Ids without a rule are always enabled; shown() does not list them, so apply() never touches
    // them.
    default: return true;
  }
}

Shown shown(const EnablingInputs& in) {
  Shown out;
  // An id that gets a rule in enabled() must be added here too, or the rule never reaches its
  // control.
  for (int control_id : {id::show_qr, id::scan_qr, id::create, id::paste, id::editor, id::open, id::clear, id::copy,
                         id::cancel, id::save, id::review})
    out.enabling.push_back({control_id, enabled(control_id, in)});
  return out;
}

EnablingInputs State::shown_inputs() const {
  // While an action runs, false means the box was not examined, not that its text is bad; Save and
  // Review are off then in either case.
  EnablingInputs in{running(), false};
  // The box is decoded only when its answer counts.
  if (!in.running) in.valid_invitation = valid_invitation(*this);
  return in;
}

// Reads and decodes the whole box when no action runs, on each tick as well as after changes.
void State::enable_controls() { apply(shown(shown_inputs())); }

void State::apply(const Shown& s) const {
  for (const auto& [control_id, on] : s.enabling) ws::enable(at(control_id), on);
}

// ---------------------------------------------------------------- the invitation box

platform::Result<std::string> State::editor_text() const {
  const std::u16string units = ws::text(at(id::editor));
  // The limit counts UTF-16 units, so it is tested before the conversion changes the length.
  if (units.size() > static_cast<std::size_t>(kEditorLimit)) return Error::other("INVITATION_TOO_LARGE");
  // This conversion can fail, unlike the lenient one: text that is not valid UTF-16 is reported
  // instead of being altered.
  auto utf8 = unicode::utf16_to_utf8(units);
  if (!utf8) return Error::other("INVITATION_FILE_ENCODING");
  return *utf8;
}

void State::load_text(const std::string& invitation) {
  // The order matters: enable_controls() judges the text now in the box, and Review has to be
  // enabled before it can take the focus. Text that does not decode is still loaded, but leaves
  // Review disabled.
  ws::set_text(at(id::editor), invitation);
  show(kLoaded);
  enable_controls();
  ws::set_focus(at(id::review));
}

void State::load_file(const std::filesystem::path& path) {
  if (running()) {
    show(kBusyOpening);
    return;
  }
  auto invitation = invitation_text::read_file(path);
  // A file that cannot be read leaves the present content of the box alone.
  if (!invitation) return problem(invitation.error());
  load_text(*invitation);
}

void State::paste_text() {
  auto pasted = invitation_clipboard::read_text();
  if (!pasted) return problem(pasted.error());
  // This limit is in UTF-8 bytes, while editor_text() limits UTF-16 units.
  if (pasted->size() > invitation_text::kMaxTextBytes) return problem(Error::other("INVITATION_TOO_LARGE"));
  load_text(*pasted);
}

void State::copy_text() {
  auto invitation = editor_text();
  if (!invitation) return problem(invitation.error());
  // Decoding is only a test; the text goes to the clipboard as it stands in the box.
  if (auto payload = invitation_text::decode(*invitation); !payload) return problem(payload.error());
  if (auto written = invitation_clipboard::write_text(*invitation); !written) return problem(written.error());
  show(kCopied);
}

void State::clear() {
  ws::set_text(at(id::editor), std::string_view());
  show(kCleared);
}

// The dialogs are modal: the window may be gone when they return, and then their result is dropped.
void State::open_invitation() {
  const Handle owner = window;
  auto chosen = invitation_files::choose(owner, false);
  if (!ws::exists(owner)) return;
  if (!chosen) return problem(chosen.error());
  // An empty choice means no file was picked, and the box and status line stay as they are.
  if (*chosen) load_file(**chosen);
}

void State::save_invitation() {
  const Handle owner = window;
  auto chosen = invitation_files::choose(owner, true);
  if (!ws::exists(owner)) return;
  if (!chosen) return problem(chosen.error());
  if (!*chosen) return;
  // Read after the dialog has closed, so the file gets what the box holds at that moment.
  auto invitation = editor_text();
  if (!invitation) return problem(invitation.error());
  if (auto saved = invitation_files::save(**chosen, *invitation); !saved) return problem(saved.error());
  show(kSaved);
}

// ---------------------------------------------------------------- other programs

void State::voice_calling() {
  // Started detached and not stored as the child, so it does not count as a running action and
  // closing this window does not stop it. An empty path fails before any launch.
  if (program.empty() ||
      !platform::spawn_detached(program, {"voice-ui"}, platform::ChildStreams::Inherit))
    show(kNoVoice);
}

void State::sound_settings() {
  for (const auto& candidate : sound_programs()) {
    auto found = platform::find_program(candidate.program);
    if (!found) continue;
    if (!platform::spawn_detached(*found, candidate.args, platform::ChildStreams::Inherit))
      show(kNoSoundSettings);
    // The search ends at the first program found, even if it failed to start; later ones are tried
    // only when earlier ones are not installed.
    return;
  }
  show(kNoSoundProgram);
}

}  // namespace desktop
