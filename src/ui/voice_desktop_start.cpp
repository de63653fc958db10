// The calling window's start, its controls, pages and layout, and the shutdown.
#include <algorithm>
#include <array>

#include "audio/sidetone_level.h"
#include "calling/worker.h"
#include "core/build_settings.h"
#include "core/unicode.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "ui/voice_desktop.h"

namespace voice_desktop {

namespace ws = platform::winsys;
using control_table::Look;
using control_table::Row;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// The build label is joined to the title as an adjacent literal, so SECURE_TOLLVANE_BUILD_LABEL
// has to expand to a string literal for this to compile.
constexpr std::string_view kTitle = "Secure Tollvane - " SECURE_TOLLVANE_BUILD_LABEL;
constexpr std::string_view kReviewTitle = "Secure Tollvane — Visual review (sample data)";
// The client size asked for at 96 dpi, before scaling and the screen's cap.
constexpr ws::Size kClient{1060, 800};
constexpr std::string_view kMutex = "Local\\SecureTollvaneVoiceR2";
// A name of its own lets a review window open beside the calling window; a second start in the
// same mode meets a held name and run() turns it away.
constexpr std::string_view kReviewMutex = "Local\\SecureTollvaneVisualReview";
constexpr std::string_view kAlreadyOpen = "Secure Tollvane is already open. Switch to it to place or answer calls.";
// How long the window's end waits for the worker to quit by itself before it stops the worker's waits.
constexpr auto kWorkerQuitGrace = std::chrono::milliseconds(300);

namespace st = ws::style;
constexpr std::uint32_t kDropDown = st::cbs_dropdownlist | st::vscroll | st::tabstop;
// Each page is a bit, so a row can name several pages with |, as the refresh button does with
// kMain | kAudio.
constexpr std::uint32_t kMain = pages::main, kAudio = pages::audio, kIncoming = pages::incoming;

// Placement comes from the layout table: it depends on the page and the client width.
constexpr std::array<Row, 27> kRows{{
    {id::contact_list, "LISTBOX", "", st::lbs_notify | st::vscroll | st::border | st::tabstop, {}, kMain},
    {id::microphone, "COMBOBOX", "", kDropDown, {}, kAudio},
    {id::headphones, "COMBOBOX", "", kDropDown, {}, kAudio},
    {id::ringer, "COMBOBOX", "", kDropDown, {}, kAudio},
    {id::ring_volume, "COMBOBOX", "", kDropDown, {}, kAudio},
    {id::sidetone, "COMBOBOX", "", kDropDown, {}, kAudio},
    {id::rename_field, "EDIT", "", st::es_autohscroll | st::border | st::tabstop, {}, kMain},
    {id::status, "STATIC", "", 0, {}, control_table::every_page},
    {id::notice, "STATIC", "", 0, {}, pages::none},
    {id::pending, "EDIT", "",
     st::es_multiline | st::es_autovscroll | st::es_readonly | st::vscroll | st::border, {}, kMain},
    {id::call, "BUTTON", "Call", st::tabstop, {}, kMain, Look::Primary},
    {id::answer, "BUTTON", "Answer", st::tabstop, {}, kIncoming, Look::Primary},
    {id::decline, "BUTTON", "Decline", st::tabstop, {}, kIncoming, Look::RedText},
    {id::end_call, "BUTTON", "End call", st::tabstop, {}, kMain, Look::RedText},
    {id::mute, "BUTTON", "Mute", st::tabstop, {}, kMain},
    {id::refresh, "BUTTON", "Refresh devices / contacts", st::tabstop, {}, kMain | kAudio},
    {id::contacts_window, "BUTTON", "Contacts / invitations", st::tabstop, {}, kMain},
    {id::test_ring, "BUTTON", "Test Ring", st::tabstop, {}, kAudio},
    {id::test_microphone, "BUTTON", "Test microphone", st::tabstop, {}, kAudio},
    {id::test_headphones, "BUTTON", "Test headphones", st::tabstop, {}, kAudio},
    {id::rename, "BUTTON", "Rename contact", st::tabstop, {}, kMain},
    {id::audio_settings, "BUTTON", "Audio settings", st::tabstop, {}, kMain, Look::Primary},
    {id::save_continue, "BUTTON", "Save & continue", st::tabstop, {}, kAudio},
    {id::details, "BUTTON", "Details", st::tabstop, {}, kMain | kAudio | kIncoming},
    {id::check_updates, "BUTTON", "Check for updates", st::tabstop, {}, pages::none},
    {id::download, "BUTTON", "Download update", st::tabstop, {}, pages::none},
    {id::later, "BUTTON", "Later", st::tabstop, {}, pages::none},
}};

// Visibility comes from these lists, position from kLayout; a shown control needs an entry in
// both. The four controls of the update row are left out on purpose: layout() hides them with the
// rest, and show_update_row() then shows those that apply.
constexpr std::array<int, 12> kMainList{id::pending, id::contact_list, id::call, id::end_call, id::mute,
                                        id::refresh, id::contacts_window, id::rename_field, id::rename,
                                        id::audio_settings, id::details, id::status};
constexpr std::array<int, 12> kAudioList{id::sidetone, id::microphone, id::headphones, id::ringer,
                                         id::ring_volume, id::test_ring, id::test_microphone,
                                         id::test_headphones, id::refresh, id::save_continue, id::details,
                                         id::status};
constexpr std::array<int, 4> kIncomingList{id::answer, id::decline, id::details, id::status};

using F = Placement::From;
constexpr std::uint32_t kAll = kMain | kAudio | kIncoming;
// A row reads: pages, control, where x is measured from, x, y, whether the width is taken off the
// client's, width, height. With the flag set, 320 means client width minus 320, so 740 at a width
// of 1060. The y values are content positions, before scrolling. A control may have a row per
// page, but one page and control should meet in a single row: placement() takes the first, while
// layout() applies each in turn.
constexpr std::array<Placement, 32> kLayout{{
    {kMain, id::contact_list, F::Left, 20, 158, false, 220, 210},
    {kMain, id::pending, F::Left, 20, 374, false, 220, 65},
    {kMain, id::contacts_window, F::Left, 20, 450, false, 220, 40},
    {kMain, id::rename_field, F::Left, 20, 540, false, 220, 36},
    {kMain, id::rename, F::Left, 20, 584, false, 220, 38},
    {kMain, id::refresh, F::Left, 20, 640, false, 220, 36},
    {kMain, id::audio_settings, F::Width, -172, 32, false, 152, 40},
    {kMain, id::call, F::C, 200, 390, false, 168, 48},
    {kMain, id::end_call, F::C, 292, 390, false, 160, 48},
    {kMain, id::mute, F::C, 116, 390, false, 160, 48},
    {kMain, id::status, F::Left, 290, 482, true, 320, 64},
    {kMain, id::details, F::Width, -136, 636, false, 112, 36},
    {kAudio, id::microphone, F::Left, 40, 207, true, 246, 230},
    {kAudio, id::headphones, F::Left, 40, 347, true, 246, 230},
    {kAudio, id::ringer, F::Left, 40, 487, true, 246, 230},
    {kAudio, id::test_microphone, F::Width, -186, 207, false, 146, 40},
    {kAudio, id::test_headphones, F::Width, -186, 347, false, 146, 40},
    {kAudio, id::test_ring, F::Width, -186, 487, false, 146, 40},
    {kAudio, id::ring_volume, F::Left, 150, 546, false, 126, 190},
    {kAudio, id::refresh, F::Width, -232, 545, false, 192, 36},
    {kAudio, id::save_continue, F::Width, -152, 640, false, 112, 40},
    {kAudio, id::sidetone, F::Left, 260, 590, false, 130, 160},
    {kAudio, id::status, F::Left, 400, 586, true, 450, 44},
    {kAudio, id::details, F::Left, 40, 642, false, 120, 36},
    {kIncoming, id::decline, F::M, -200, 416, false, 188, 48},
    {kIncoming, id::answer, F::M, 12, 416, false, 188, 48},
    {kIncoming, id::status, F::M, -230, 506, false, 460, 64},
    {kIncoming, id::details, F::M, -60, 604, false, 120, 36},
    {kAll, id::notice, F::Left, 20, 698, true, 40, 28},
    {kAll, id::check_updates, F::Left, 20, 734, false, 180, 36},
    {kAll, id::download, F::Left, 212, 734, false, 174, 36},
    {kAll, id::later, F::Left, 398, 734, false, 100, 36},
}};

// Turns the page into its bit for testing against a row's mask. A value outside the enum gives 0,
// which matches no row.
std::uint32_t page_bit(Page page) {
  switch (page) {
    case Page::Main: return pages::main;
    case Page::Audio: return pages::audio;
    case Page::Incoming: return pages::incoming;
  }
  return 0;
}

// Works out a row's rectangle for client width w, still unscrolled. At w = 1060 the middle m is
// 530, so Decline spans 330 to 518 and Answer 542 to 730, with a gap of 24 centred on the middle.
ws::Rect resolve(const Placement& p, int w) {
  // c is the left edge of a block 308 wide centred in the client: 376 at a width of 1060, which
  // puts Call at 576.
  int c = (w - 308) / 2, m = w / 2;
  int x = p.x;
  switch (p.x_from) {
    case F::Left: break;
    case F::Width: x = w + p.x; break;
    case F::C: x = c + p.x; break;
    case F::M: x = m + p.x; break;
  }
  // A client narrower than the amount taken off would give a negative width: 400 minus 450 is -50,
  // and becomes 1.
  int width = p.width_from_w ? std::max(1, w - p.width) : p.width;
  return ws::Rect{x, p.y, x + width, p.y + p.height};
}

// The sample data of the visual review.
struct Sample {
  std::string_view seat, name;
};
constexpr std::array<Sample, 3> kSampleContacts{{
    {"sample-ines", "Ines Marlow"}, {"sample-tobin", "Tobin Achterberg"}, {"sample-98", "98"}}};
const voice_audio::Endpoint kSampleMic{"sample-mic", "Headset Microphone (Contour USB Headset)"};
const voice_audio::Endpoint kSampleHeadset{"sample-headset", "Headset Earphone (Contour USB Headset)"};
const voice_audio::Endpoint kSampleSpeakers{"sample-ring", "Speakers (Built-in Audio)"};

// Stands in for reload() in the visual review: lists and view are filled from the constants above,
// so no contact file or sound device is read. It needs the controls and the view already in the
// state.
void fill_sample(State& s, const Options& o) {
  s.contacts.clear();
  s.names.clear();
  Handle list = s.at(id::contact_list);
  ws::list_clear(list);
  for (const auto& c : kSampleContacts) {
    s.contacts.emplace_back(c.seat);
    s.names.emplace(std::string(c.seat), std::string(c.name));
    ws::list_add(list, unicode::to_utf16(c.name));
  }
  ws::list_select(list, 0);
  s.name_field();
  s.inputs = {kSampleMic};
  s.outputs = {kSampleHeadset, kSampleSpeakers};
  choices(s.at(id::microphone), s.inputs, 0);
  choices(s.at(id::headphones), s.outputs, 0);
  // Row 0 of this list is the default output, so row 2 is the second entry of outputs, the
  // speakers.
  ring_choices(s.at(id::ringer), s.outputs, 2);
  ws::list_select(s.at(id::ring_volume), 10);
  {
    std::lock_guard lock(s.view->mutex);
    s.view->status = std::string(sample::status);
    s.view->peer = std::string(kSampleContacts[0].seat);
    s.view->ready = true;
    s.view->online = true;
    // The scenario picks the page through the same flags page() reads: "incoming" sets this one,
    // "audio" sets show_audio below, and other values leave both unset, which gives the main page.
    s.view->incoming = o.scenario == "incoming";
  }
  s.show_audio = o.scenario == "audio";
}

// The ring thread reads the View it is given; the visual review gives it one that never rings.
ringtone::RingView ring_view(voice_call::SharedView view) {
  ringtone::RingView rv;
  // The callbacks hold their own share of the view, so it stays alive as long as they do. The
  // snapshot is taken from one copy, so its three values belong to the same moment.
  rv.snapshot = [view] {
    auto v = view->copy();
    return ringtone::RingView::Snapshot{v.incoming, v.busy, v.call_id};
  };
  rv.set_ring_problem = [view](const std::string& problem) {
    // The ring thread writes here while the window reads, hence the lock; status_line() turns a
    // problem that is not empty into its "Ringing needs attention" text.
    std::lock_guard lock(view->mutex);
    view->ring_problem = problem;
  };
  return rv;
}

}  // namespace

std::string_view page_name(Page page) {
  switch (page) {
    case Page::Main: return "Main";
    case Page::Audio: return "Audio";
    case Page::Incoming: return "Incoming";
  }
  return "Main";
}

std::span<const Row> control_rows() { return kRows; }

// An empty list, given for a value outside the enum, makes layout() hide all controls.
std::span<const int> page_controls(Page page) {
  switch (page) {
    case Page::Main: return kMainList;
    case Page::Audio: return kAudioList;
    case Page::Incoming: return kIncomingList;
  }
  return {};
}

// Gives the unscrolled rectangle, or nothing when the control has no row on that page. The width
// matters only to rows measured from the right edge, the middle or the client's width.
std::optional<ws::Rect> placement(Page page, int control_id, int width) {
  for (const Placement& p : kLayout)
    if ((p.pages & page_bit(page)) != 0 && p.id == control_id) return resolve(p, width);
  return std::nullopt;
}

// Keeps the scroll between 0 and the part of the content that does not fit. In a window taller
// than the content that part is negative; the inner max makes it 0, which also keeps the bounds in
// the order std::clamp requires.
int clamp_scroll(int scroll, int client_height) {
  return std::clamp(scroll, 0, std::max(0, content_height - client_height));
}

// Expects the arguments without the program's name. The review flag counts only in first place,
// and the second argument is stored as the scenario whatever the first one is.
Options options(std::span<const std::string> args) {
  Options o;
  o.visual_review = !args.empty() && args[0] == "--visual-review";
  if (args.size() >= 2) o.scenario = args[1];
  return o;
}

// An incoming call comes before everything else, then the audio page, then the main page. Both
// flags are read under one lock so that they belong together; the choice is made after it is
// released.
Page State::page() const {
  bool incoming, busy;
  {
    std::lock_guard lock(view->mutex);
    incoming = view->incoming;
    busy = view->busy;
  }
  if (incoming) return Page::Incoming;
  // Missing settings hold the window on the audio page even during a test, unless call_controls
  // asks for End call and Mute. apply_view() clears call_controls when the busy time ends, so the
  // audio page then comes back by itself.
  if (show_audio || (audio_required && !(busy && call_controls))) return Page::Audio;
  return Page::Main;
}

// The order matters: the scroll is settled first because the positions depend on it, then the
// page's controls are shown and the others hidden, then placed, and the update row comes last.
void State::layout() {
  ws::Size size = ui->size(hwnd);
  // A window that has grown may leave the old scroll beyond the new end, so it is clamped again at
  // each layout.
  scroll = clamp_scroll(scroll, size.height);
  ws::set_scroll_info(hwnd, ws::ScrollInfo{0, content_height - 1, std::max(size.height, 1), scroll});
  Page p = page();
  auto list = page_controls(p);
  for (const auto& [control_id, handle] : controls.all())
    brand::show(handle, std::find(list.begin(), list.end(), control_id) != list.end());
  for (const Placement& row : kLayout) {
    if ((row.pages & page_bit(p)) == 0) continue;
    ws::Rect r = resolve(row, size.width);
    // Scrolling is applied here alone: content y 640 with a scroll of 100 lands at 540.
    ui->place(at(row.id), r.left, r.top - scroll, r.width(), r.height());
  }
  // Has to follow the visibility loop above, which has just hidden the update row's controls.
  show_update_row();
  ws::invalidate(hwnd);
}

// ---------------------------------------------------------------- opening and closing

namespace {

// The saved ring settings; unreadable ones are said in a box and give way to no output at 70%.
ringtone::Settings saved_ring(Handle window) {
  auto loaded = ringtone::load();
  if (loaded) return *loaded;
  brand::alert(window, "Ring settings could not be read. Choose a ringing output to save a new selection.\n\n" +
                           loaded.error().text());
  return ringtone::Settings{std::nullopt, 70};
}

// The saved sidetone level; an unreadable one is said in a box and is Off.
std::uint8_t saved_sidetone(Handle window) {
  auto level = voice_audio::load_sidetone();
  if (level) return *level;
  brand::alert(window, "Sidetone settings could not be read: " + level.error().text());
  return 0;
}

// The ring volume list (0–100% in steps of 10) and the sidetone list, each on its level's row.
void fill_level_lists(const control_table::Controls& controls, int ring_volume, std::uint8_t sidetone) {
  Handle volume = controls.at(id::ring_volume);
  ws::list_clear(volume);
  for (int v = 0; v <= 100; v += 10) ws::list_add(volume, unicode::to_utf16(std::to_string(v) + "%"));
  // Rows are ten apart, so the level divided by ten is its row: 70 selects row 7. A level between
  // steps is shown as the step below, 75 as 70%.
  ws::list_select(volume, ring_volume / 10);
  Handle side = controls.at(id::sidetone);
  ws::list_clear(side);
  for (const char16_t* row : {u"Off", u"10%", u"20%", u"30%"}) ws::list_add(side, row);
  ws::list_select(side, sidetone / 10);
}

}  // namespace

// Builds the window in steps that depend on each other: window, controls, level lists, view and
// ring thread, state, worker, timer. A failure after the window exists goes through fail(), and
// the destructor then ends whatever threads had been started.
Result<std::unique_ptr<Window>> Window::open(const Options& o) {
  std::unique_ptr<Window> w(new Window());
  auto hwnd = brand::window(o.visual_review ? kReviewTitle : kTitle, o.class_name, w.get(), kClient.width, kClient.height);
  if (!hwnd) return hwnd.error();
  w->hwnd_ = *hwnd;
  auto ui = std::make_unique<brand::Ui>(ws::window_dpi(*hwnd));
  // The raw pointer stays good when ui moves into the state below, since the move hands over
  // ownership and leaves the object where it is.
  w->ui_ = ui.get();

  // Clears the window's owner before destroying it, as the destructor does. The destructor still
  // runs when w goes out of scope, and asks whether the window exists before touching it.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Window>> {
    ws::set_owner(w->hwnd_, nullptr);
    ws::destroy(w->hwnd_);
    return e;
  };

  auto made = control_table::create(*hwnd, kRows, [&ui](Handle parent, const Row& row) { return ui->make(parent, row); });
  if (!made) return fail(made.error());
  control_table::Controls controls = std::move(*made);
  ws::edit_limit(controls.at(id::rename_field), 80);

  const ringtone::Settings ring = o.visual_review ? ringtone::Settings{std::nullopt, 0} : saved_ring(*hwnd);
  const std::uint8_t sidetone = o.visual_review ? 0 : saved_sidetone(*hwnd);
  fill_level_lists(controls, ring.volume, sidetone);

  auto [sender, receiver] = platform::channel<voice_call::Command>();
  auto view = std::make_shared<voice_call::View>();
  view->status = "Checking setup…";

  // In the review the ring thread watches a second, untouched View, so the sample's incoming flag
  // cannot start a ring. Otherwise it is the very view handed to the worker.
  voice_call::SharedView ring_source = o.visual_review ? std::make_shared<voice_call::View>() : view;
  w->worker_view_ = ring_source;

  auto state = std::make_unique<State>();
  state->commands = std::move(sender);
  state->ring = ring;
  state->view = view;
  state->ringer.emplace(ringtone::Ringer::start(ring_view(ring_source), ring));
  state->hwnd = *hwnd;
  state->ui = std::move(ui);
  // The local controls are empty after this move, so the steps that use them, such as
  // fill_level_lists(), have to come before it.
  state->controls = std::move(controls);
  state->visual_review = o.visual_review;
  // With either the audio or the ring settings not saved yet, the window opens on the audio page;
  // the review is exempt.
  state->audio_required = !o.visual_review && (!voice_audio::saved() || !ringtone::has_saved_settings());
  // Counts as a probe just made, so the first search for a missing headset waits a full probe
  // interval after opening.
  state->last_probe = Clock::now();

  if (o.visual_review) {
    fill_sample(*state, o);
  } else {
    state->reload();
    state->check_updates(false);
  }

  w->state_ = std::move(state);
  // Set once state_ is in place and filled, so a true value here implies a usable state.
  w->attached_ = true;
  w->state_->apply_view();

  if (!o.visual_review && o.start_worker) {
    auto worker = voice_call::start(std::move(receiver), view);
    if (!worker) {
      w->state_->commands.try_send({voice_call::Command::Quit{}});
      return fail(worker.error());
    }
    w->worker_ = std::move(*worker);
  } else {
    // Without a worker the window holds the receiving end itself, so the channel keeps a receiver
    // while the controls can still send.
    w->receiver_ = std::move(receiver);
  }

  if (auto timer = ws::set_timer(*hwnd, kTimer, kTickMs); !timer) {
    // The worker runs by now: dropping the window on this way out asks it to quit and waits for it.
    return fail(timer.error());
  }
  return w;
}

// Also runs for a window that open() gave up on, so state_ may still be null and the window may
// already be destroyed; both are checked.
Window::~Window() {
  if (state_) {
    // Every thread the window started ends before its run returns; all are asked first, so that their ends
    // overlap: the update check and the device probe are stopped (a transfer, a host lookup, a wait on the sound
    // server end at once), the worker is told to quit.
    state_->update_check.request_stop();
    state_->device_probe.request_stop();
    state_->commands.try_send({voice_call::Command::Quit{}});
  }
  if (ws::exists(hwnd_)) {
    ws::set_owner(hwnd_, nullptr);
    ws::destroy(hwnd_);
  }
  // The window is gone: another start may open one while this one's threads end.
  instance_.reset();
  attached_ = false;
  // The worker quits by itself in a moment, hanging up a call first; one still inside a slow step then is
  // stopped, which ends whatever it waits for.
  if (!worker_.wait_for(kWorkerQuitGrace)) worker_.request_stop();
  // The command sender goes with the state, before the wait for the worker below.
  state_.reset();  // joins the update check, the device probe and the ring thread
  worker_.join();
}

// The display is checked before the mutex because the "already open" message needs one to appear
// on.
Status run() {
  auto args = platform::command_line();
  // A command line with no entries would make begin() + 1 step past the end, so it gives an empty
  // list instead.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  Options o = options(rest);
  if (auto display = ws::display_available(); !display) return display.error();

  auto mutex = platform::NamedMutex::try_acquire(o.visual_review ? kReviewMutex : kMutex);
  if (!mutex) return mutex.error();
  // The outer result tells whether the attempt failed, the inner one whether the name was free. A
  // name in use is not an error: the user is told and the run ends normally.
  if (!*mutex) {
    brand::alert(std::nullopt, kAlreadyOpen);
    return {};
  }
  auto window = Window::open(o);
  if (!window) return window.error();
  (*window)->hold(std::move(**mutex));
  ws::run_loop();
  // Reaches through the result to the unique_ptr and destroys the Window here, so its threads have
  // been joined before run() returns.
  window->reset();
  return {};
}

}  // namespace voice_desktop
