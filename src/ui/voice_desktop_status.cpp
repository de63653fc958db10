// The calling window's timer tick, status line and enabling, and the reloading of its lists.
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "contacts/voice_call_contacts.h"
#include "contacts/inbound_introduction_relationship.h"
#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "core/local_settings.h"
#include "core/unicode.h"
#include "core/update_network.h"
#include "ui/voice_desktop.h"

namespace voice_desktop {

namespace ws = platform::winsys;
using voice_audio::Endpoint;

namespace {

constexpr std::string_view kDefaultOutput = "Windows default output";
// Takes the place of the worker's text in status_line() while a call or test runs, next to the
// window's own message and on the audio page.
constexpr std::string_view kAudioBusy = "Audio controls will be available when the call or test ends.";
constexpr auto kProbeInterval = std::chrono::seconds(2);

// Matches by id, not by the name shown, and gives the row in the list as filled by choices(). A
// device that is not connected gives nothing, which leaves the list without a selection.
std::optional<int> row_of(const std::vector<Endpoint>& rows, const std::string& endpoint_id) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == endpoint_id) return static_cast<int>(i);
  return std::nullopt;
}

// The controls the enabling rule leaves alone: those always enabled, and the update row, which has a rule of its
// own.
bool follows_enabling_rule(int control_id) {
  switch (control_id) {
    case id::sidetone: case id::details: case id::status: case id::pending: case id::check_updates:
    case id::download: case id::later: case id::notice:
      return false;
    default:
      return true;
  }
}

// substr() cuts at the end of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The window's own message, then the worker's; an own message that already ends its sentence gets no second stop.
std::string join_status(std::string_view own, std::string_view rest) {
  if (own.empty()) return std::string(rest);
  if (rest.empty()) return std::string(own);
  constexpr std::array<std::string_view, 4> kStops{".", "?", "!", "…"};
  // "Saved" and "Call ended." become "Saved. Call ended.", while "Checking…" gets a space alone.
  // The stops are strings because "…" takes more than one byte in UTF-8.
  bool ended = std::any_of(kStops.begin(), kStops.end(), [&](std::string_view stop) { return own.ends_with(stop); });
  return std::string(own) + (ended ? " " : ". ") + std::string(rest);
}

// Size, inode and change times of one path: any write of the file, any entry added to or removed from a folder
// changes it (every writer here replaces files by renaming, and relationship files are only ever created).
std::string stamp_of(const std::filesystem::path& p) {
  struct stat st {};
  // A missing path has a stamp of its own, so creating or deleting the file also counts as a
  // change.
  if (::stat(p.c_str(), &st) != 0) return p.string() + " missing";
  return p.string() + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ' ' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

// A path that cannot be determined is left out, so its coming or going alters the length of the
// result, and with it the comparison in tick(). The last entry is a folder, whose stamp stands for
// the relationship files in it.
std::vector<std::string> contact_files_stamp() {
  std::vector<std::filesystem::path> paths;
  auto add = [&paths](const platform::Result<std::filesystem::path>& p) {
    if (p) paths.push_back(*p);
  };
  if (auto dir = local_settings::data_directory()) paths.push_back(*dir / "Beta" / "installation-id.txt");
  add(pairing::path());
  add(contact_names::path());
  add(pending_contacts::path());
  add(inbound_introduction::contacts_directory());
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(stamp_of(p));
  return out;
}

// ---------------------------------------------------------------- lists

void choices(Handle list, const std::vector<Endpoint>& rows, std::optional<int> selected) {
  ws::list_clear(list);
  for (const auto& e : rows) ws::list_add(list, unicode::to_utf16(e.name));
  // The rows follow the vector, so row i is rows[i]. No value means no row is chosen, which is how
  // a saved device that is absent appears.
  ws::list_select(list, selected);
}

// The default output takes row 0, so rows[i] sits at row i + 1; ring_row() makes the same shift.
void ring_choices(Handle list, const std::vector<Endpoint>& rows, std::optional<int> selected) {
  ws::list_clear(list);
  ws::list_add(list, unicode::to_utf16(kDefaultOutput));
  for (const auto& e : rows) ws::list_add(list, unicode::to_utf16(e.name));
  ws::list_select(list, selected);
}

// There are three outcomes: no saved output gives row 0, the default; a saved output found at
// index 1 gives row 2; a saved output that is absent gives nothing, which recover_startup_audio()
// takes as a reason to keep looking.
std::optional<int> ring_row(const ringtone::Settings& ring, const std::vector<Endpoint>& outputs) {
  if (!ring.output) return 0;
  if (auto row = row_of(outputs, ring.output->id)) return *row + 1;
  return std::nullopt;
}

bool State::contact_selected() const { return current().has_value(); }

void State::reload_contacts() {
  if (auto summary = pending_contacts::summary()) {
    brand::text(at(id::pending), *summary);
  } else {
    status = "Pending contacts unavailable: " + summary.error().text();
  }
  // Read before the contacts and the list are replaced, so that the selection can follow the same
  // contact to its new row.
  std::optional<std::string> previous = current();
  // Taken before the contacts and names are read: if one is written during the reading, the kept
  // stamp is the older one and the next tick looks again.
  files_stamp = contact_files_stamp();
  contacts = voice_call::contacts();
  if (auto loaded = contact_names::load()) {
    names = std::move(*loaded);
  } else {
    status = "Contact names could not be loaded. Existing names have been preserved.";
  }
  Handle list = at(id::contact_list);
  ws::list_clear(list);
  for (const auto& seat : contacts) ws::list_add(list, unicode::to_utf16(contact_names::display(names, seat)));
  if (!contacts.empty()) {
    // Row 0 is the choice when nothing was selected before or the earlier contact is gone. An
    // empty list gets no selection at all.
    int row = 0;
    if (previous) {
      auto it = std::find(contacts.begin(), contacts.end(), *previous);
      if (it != contacts.end()) row = static_cast<int>(it - contacts.begin());
    }
    ws::list_select(list, row);
  }
  name_field();
  // layout_signature() has separators in it and so is not empty; clearing the kept one makes the
  // next apply() lay the window out again.
  signature.clear();
}

// Contacts come first, so they are fresh even if the sound devices cannot be read. In that case
// the device lists and the vectors behind them both stay as they were and still match.
void State::reload() {
  reload_contacts();
  auto lists = voice_audio::devices();
  if (!lists) {
    status = "Audio devices could not be refreshed.";
    brand::alert(hwnd, "Could not read your audio devices.\n\n" + lists.error().text());
    signature.clear();
    return;
  }
  auto& [ins, outs] = *lists;
  auto saved = voice_audio::saved();
  // A saved microphone that is not connected leaves the list unselected instead of falling to
  // another device; tick() then looks for it through recover_startup_audio().
  choices(at(id::microphone), ins, saved ? row_of(ins, saved->input.id) : std::nullopt);
  choices(at(id::headphones), outs, saved ? row_of(outs, saved->output.id) : std::nullopt);
  ring_choices(at(id::ringer), outs, ring_row(ring, outs));
  // Moved only after the lists have been filled from them, since ins and outs are empty
  // afterwards. From here row numbers refer to these vectors.
  inputs = std::move(ins);
  outputs = std::move(outs);
  signature.clear();
}

// One check runs at a time; a request made during it is dropped. The flag falls again in
// apply_view(), which collects the result.
void State::check_updates(bool manual) {
  if (visual_review || notice.running) return;
  notice.running = true;
  notice.manual = manual;
  notice.release.reset();
  // A check the user did not ask for stays silent: with empty text update_row() keeps the notice
  // hidden.
  notice.text = manual ? "Checking for updates…" : "";
  auto started = update_network::start();
  update_results = std::move(started.results);
  // A check starts only after the last one's result arrived, so the thread replaced here has already ended.
  update_check = std::move(started.thread);
}

// Looks for the saved devices in the background, one step per tick: stop if all is selected,
// collect a waiting answer, else start the next probe. Reading devices may take long, so it
// happens on a thread, and the answer comes back through a channel.
void State::recover_startup_audio() {
  auto complete = [this] { return selection().has_value() && ws::list_selection(at(id::ringer)).has_value(); };
  if (complete()) {
    // Dropping the receiver discards an answer that is no longer wanted; the probe's thread still
    // ends in its own time.
    device_results.reset();
    return;
  }
  auto saved = voice_audio::saved();
  if (!saved) return;
  if (device_results) {
    DeviceResult result = platform::Error::other("");
    switch (device_results->try_recv(result)) {
      // The probe is still at work, so no second one is started.
      case platform::RecvResult::Empty: return;
      case platform::RecvResult::Closed: device_results.reset(); break;
      case platform::RecvResult::Received: {
        device_results.reset();
        if (result) {
          auto& [ins, outs] = *result;
          auto in = row_of(ins, saved->input.id), out = row_of(outs, saved->output.id);
          // The lists are replaced only when both saved devices are back. With just one of them
          // the old lists stay and a later probe tries again.
          if (in && out) {
            choices(at(id::microphone), ins, in);
            choices(at(id::headphones), outs, out);
            ring_choices(at(id::ringer), outs, ring_row(ring, outs));
            inputs = std::move(ins);
            outputs = std::move(outs);
            signature.clear();
          }
        }
        break;
      }
    }
  }
  // The ringer may still be missing after the microphone and headphones have returned; then the
  // search goes on.
  if (complete()) return;
  auto now = Clock::now();
  // With the last probe at second 10, ticks before second 12 end here.
  if (now - last_probe < kProbeInterval) return;
  // A probe whose answer was no longer wanted may still wait on the sound server: the next one waits for it.
  if (!device_probe.finished()) return;
  last_probe = now;
  auto [sender, receiver] = platform::channel<DeviceResult>();
  // The thread is given the sender and nothing of the State, so the lists and vectors are changed
  // only where the answer is received.
  auto probe = platform::OwnedThread::start([sender = std::move(sender)](std::stop_token) mutable {
    auto lists = voice_audio::devices();
    sender.try_send(lists ? DeviceResult(std::move(*lists)) : DeviceResult(platform::Error::other(lists.error().text())));
  });
  if (!probe) return;  // tried again on a later tick
  device_results = std::move(receiver);
  device_probe = std::move(*probe);
}

// ---------------------------------------------------------------- tick and update

void State::tick() {
  auto v = view->copy();
  // Devices are searched for only while the window is idle and off the audio page, so the lists
  // are not refilled under a user who is choosing there.
  if (!visual_review && v.ready && !v.busy && !show_audio && !audio_required) recover_startup_audio();
  if (!visual_review) {
    // The files are read only when one of them changed; reading them is what costs.
    auto stamp = contact_files_stamp();
    if (stamp != files_stamp) {
      if (auto summary = pending_contacts::summary()) brand::text(at(id::pending), *summary);
      auto ids = voice_call::contacts();
      auto loaded = contact_names::load();
      // A file may be rewritten with the same contents. Then only the stamp is taken over, and the
      // list is not rebuilt. Names that cannot be read count as unchanged too, so the loaded ones
      // stay in use.
      if (ids == contacts && (!loaded || *loaded == names)) {
        files_stamp = std::move(stamp);
      } else {
        reload_contacts();
      }
    }
  }
  // Runs at every tick, changed files or not, because the worker's view and the result of an
  // update check are picked up there.
  apply_view();
}

// Replaces the worker's wording with the user's by the start of the text. Matching minds case, so
// "failed:" and "Failed:" are separate rules, and the first match wins. A text no rule knows, such
// as "Checking setup…", passes unchanged.
std::string translate_status(std::string_view s) {
  struct Rule {
    std::string_view prefix, text;
  };
  static constexpr std::array<Rule, 11> kRules{{
      {"Microphone test failed:",
       "The audio test could not finish. Check your device selection and open Details for more information."},
      {"Playback test failed:",
       "The audio test could not finish. Check your device selection and open Details for more information."},
      {"failed:", "The call could not finish. Open Details for more information."},
      {"Microphone activity detected", "Microphone activity detected. No audio was saved or sent."},
      {"Signaling unavailable", "Unable to connect. Check your connection; Details has more information."},
      {"Failed:", ""},
      {"Calling enabled", "Choose a contact to start a call."},
      {"Connecting —", "Preparing your call…"},
      {"expired:", "The call was not answered."},
      {"ended:", "Call ended."},
      {"cancelled:", "Call ended."},
  }};
  for (const auto& rule : kRules) {
    if (!starts_with(s, rule.prefix)) continue;
    // This rule alone keeps the rest of the message, so its table text is empty: "Failed: no
    // route" becomes "Call failed: no route. Details has the full message."
    if (rule.prefix == "Failed:")
      return "Call failed: " + std::string(unicode::trim(s.substr(rule.prefix.size()))) +
             ". Details has the full message.";
    return std::string(rule.text);
  }
  return std::string(s);
}

// Picks one sentence by urgency: missing devices, then a ringing problem, then the hint for an
// empty contact list, then the worker's status. The page decides how the window's own message
// joins it.
std::string status_line(const StatusInputs& in) {
  const auto& v = in.view;
  bool base = !v.busy && v.ready && !v.incoming;
  std::string t;
  if (v.ready && !v.busy && !in.has_selection) {
    t = "Connect your saved headset. Secure Tollvane will detect it automatically, or choose devices in Audio "
        "settings.";
  } else if (!v.ring_problem.empty()) {
    t = "Ringing needs attention. Open Details for the device error.";
  } else if (base && v.online && in.page == Page::Main && in.has_selection && in.ringer_selected &&
             in.no_contacts) {
    t = "Secure Tollvane is ready. Choose Add contact / invite to exchange a pairing code. Both contact lists "
        "update automatically.";
  } else {
    t = translate_status(v.status);
  }
  std::string busy_or_t = v.busy ? std::string(kAudioBusy) : t;
  switch (in.page) {
    // With no message of its own the main page shows the call's progress even while busy. With
    // one, the busy sentence replaces the progress: "Saved" gives "Saved. Audio controls will be
    // available when the call or test ends."
    case Page::Main: return in.own.empty() ? t : join_status(in.own, busy_or_t);
    case Page::Audio: return join_status(in.own, busy_or_t);
    // The window's own message is left out here, so the incoming call's text stands alone.
    case Page::Incoming: return t;
  }
  return t;
}

// Decides from its inputs alone and touches no control. base means idle: set up, no call or test
// running and none coming in.
bool enabled(int control_id, const EnablingInputs& in) {
  const auto& v = in.view;
  bool base = !v.busy && v.ready && !v.incoming;
  switch (control_id) {
    case id::contact_list: case id::refresh: case id::microphone: case id::headphones: case id::ringer:
    case id::ring_volume: case id::test_ring: case id::test_microphone: case id::test_headphones:
    case id::contacts_window:
      return base;
    // During a call or test it leads back to End call and Mute (saving nothing), so the audio page never traps.
    case id::save_continue: return base || (v.busy && !v.incoming);
    case id::rename_field: case id::rename: return base && in.contact_selected;
    case id::call: return base && v.online && in.has_selection && in.contact_selected;
    // Answering needs a microphone and headphones selected; declining below does not, so a call
    // can be refused without a headset.
    case id::answer: return v.incoming && in.has_selection;
    case id::decline: return v.incoming;
    case id::end_call: case id::mute: return v.busy;
    // Audio settings is among those that end here, so it stays enabled during a call.
    default: return true;
  }
}

// Joins what a new layout depends on into one text for apply() to compare, for example "Main|Call
// ended.|sample-ines|false|false|true|false|" with no own message. A ringing problem is not part
// of it: that changes the status text, which is written each time anyway.
std::string layout_signature(Page p, const voice_call::ViewFields& v, std::string_view own_status) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string(page_name(p)) + "|" + v.status + "|" + v.peer + "|" + flag(v.busy) + "|" +
         flag(v.incoming) + "|" + flag(v.online) + "|" + flag(v.muted) + "|" + std::string(own_status);
}

UpdateRow update_row(const voice_call::ViewFields& v, Page page, const Notice& notice, bool visual_review) {
  // The whole row disappears during a call or test and while one is coming in, whatever the notice
  // holds.
  const bool row = !v.incoming && !v.busy && page != Page::Incoming;
  return UpdateRow{row, !notice.running && !visual_review, row && !notice.text.empty(),
                   row && notice.release.has_value(), notice.text};
}

// Works out everything the window should display without touching a control; apply() does the
// writing. The same inputs therefore give the same result.
Shown shown(const ShownInputs& in) {
  Shown out;
  const EnablingInputs e{in.view, in.has_selection, in.contact_selected};
  for (const control_table::Row& row : control_rows())
    if (row.id != 0 && follows_enabling_rule(row.id)) out.enabling.push_back({row.id, enabled(row.id, e)});
  out.mute = in.view.muted ? "Unmute" : "Mute";
  out.status = status_line(StatusInputs{in.view, in.page, in.has_selection, in.ringer_selected, in.no_contacts,
                                        in.own});
  out.signature = layout_signature(in.page, in.view, in.own);
  // Set on the main page alone. Elsewhere it stays empty, and apply() leaves Call, End call and
  // Mute as layout() hid them.
  if (in.page == Page::Main) out.call_shown = !in.view.busy;
  out.update = update_row(in.view, in.page, in.notice, in.visual_review);
  return out;
}

void State::apply_view() {
  if (update_results) {
    update_release::CheckResult result = platform::Error::other("");
    auto got = update_results->try_recv(result);
    // A thread that ended without sending would leave running set for good; it is treated as a
    // failed check instead.
    if (got == platform::RecvResult::Closed) result = platform::Error::other("Update check stopped");
    if (got != platform::RecvResult::Empty) {
      update_results.reset();
      notice.running = false;
      // Failure and "nothing newer" are reported only after a manual check. A newer release is
      // announced after a silent one too, and storing it is what brings up Download and Later.
      if (!result) {
        notice.text = notice.manual ? "Could not check for updates. Try again later." : "";
      } else if (!*result) {
        notice.text = notice.manual ? "No newer published Windows version is available." : "";
      } else {
        notice.text = "Secure Tollvane " + (*result)->version + " is available.";
        notice.release = **result;
      }
    }
  }

  auto v = view->copy();
  // The request for the call's controls lasts for one busy period. It is cleared before
  // shown_inputs() asks for the page, so the page chosen already reflects it.
  if (!v.busy) call_controls = false;
  apply(shown(shown_inputs(v)));
}

ShownInputs State::shown_inputs(const voice_call::ViewFields& v) const {
  return ShownInputs{v,
                     page(),
                     selection().has_value(),
                     contact_selected(),
                     ws::list_selection(at(id::ringer)).has_value(),
                     contacts.empty(),
                     status,
                     notice,
                     visual_review};
}

void State::apply(const Shown& s) {
  for (const auto& [control_id, on] : s.enabling) brand::enable(at(control_id), on);
  brand::text(at(id::mute), s.mute);
  brand::text(at(id::status), s.status);
  // Moving and redrawing controls happens only when the signature changes, so a tick with no news
  // does not invalidate the window.
  if (s.signature != signature) {
    signature = s.signature;
    layout();
  }
  // Has to follow layout(), which shows all the main page's controls. Call overlaps End call and
  // Mute in kLayout, so just one side may be visible at a time.
  if (s.call_shown) {
    brand::show(at(id::call), *s.call_shown);
    brand::show(at(id::end_call), !*s.call_shown);
    brand::show(at(id::mute), !*s.call_shown);
  }
  apply(s.update);
}

void State::apply(const UpdateRow& row) {
  Handle check = at(id::check_updates);
  brand::show(check, row.check_shown);
  brand::enable(check, row.check_enabled);
  Handle line = at(id::notice);
  brand::show(line, row.notice_shown);
  brand::text(line, row.notice);
  brand::show(at(id::download), row.offered);
  brand::show(at(id::later), row.offered);
}

// Computes the row afresh from a new copy of the view, because layout() has no Shown to take it
// from.
void State::show_update_row() { apply(update_row(view->copy(), page(), notice, visual_review)); }

}  // namespace voice_desktop
