// Development builds only (this file is not part of a release build): when SECURE_TOLLVANE_WINDOW_REPORT_DIR names
// a folder, the process describes its windows there in <pid>.json, so tests and scripts that drive the real
// executable with X input know where each control is and what it says. Written from the event loop whenever
// something changed, to a temporary file renamed over the report, so a reader never sees half of one.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/winsys_detail.h"

namespace platform::winsys::detail::report {

namespace {

// Every text a control was given, oldest first; the oldest go beyond this many.
constexpr std::size_t kHistory = 1000;

struct Window {
  int paints = 0;
  std::int64_t first_paint_ns = 0;
};

struct Report {
  std::string folder;
  std::map<std::uint64_t, std::deque<QString>> shown;
  std::map<std::uint64_t, Window> windows;
  QByteArray last;
};

// The report's folder, or none: then the process keeps no record at all.
Report* target() {
  static Report* r = [] () -> Report* {
    auto folder = platform::env("SECURE_TOLLVANE_WINDOW_REPORT_DIR");
    if (!folder || folder->empty()) return nullptr;
    ::mkdir(folder->c_str(), 0700);
    return new Report{*folder, {}, {}, {}};  // lives for the process
  }();
  return r;
}

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

QJsonArray rect(Rect r) { return QJsonArray{r.left, r.top, r.right, r.bottom}; }

const char* class_name(ControlKind k) {
  switch (k) {
    case ControlKind::Button: return "BUTTON";
    case ControlKind::Edit: return "EDIT";
    case ControlKind::ListBox: return "LISTBOX";
    case ControlKind::ComboBox: return "COMBOBOX";
    case ControlKind::Static: return "STATIC";
  }
  return "";
}

QString text_of(Handle h) {
  std::u16string t = text(h);
  return QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size()));
}

QJsonObject control(const Report& r, Handle h, const Node& n) {
  QJsonObject c{{"id", n.id},
                {"class", class_name(*n.kind)},
                {"text", text_of(h)},
                {"rect", rect(control_rect(h))},
                {"visible", visible(h)},
                {"enabled", enabled(h)},
                {"focus", has_focus(h)}};
  if (auto* b = qobject_cast<QPushButton*>(n.widget.data())) c["default"] = b->isDefault();
  if (auto it = r.shown.find(h.value); it != r.shown.end()) {
    QJsonArray shown;
    for (const QString& s : it->second) shown.append(s);
    c["shown"] = shown;
  }
  if (*n.kind == ControlKind::ListBox || *n.kind == ControlKind::ComboBox) {
    QJsonArray rows, places;
    for (int i = 0; i < list_count(h); ++i) {
      std::u16string row = list_row(h, i);
      rows.append(QString::fromUtf16(row.data(), static_cast<qsizetype>(row.size())));
      if (*n.kind == ControlKind::ListBox) places.append(rect(list_row_rect(h, i)));
    }
    c["rows"] = rows;
    if (*n.kind == ControlKind::ListBox) c["row_rects"] = places;
    auto sel = list_selection(h);
    c["selected"] = sel ? QJsonValue(*sel) : QJsonValue();
  }
  return c;
}

QByteArray describe(const Report& r) {
  QJsonArray windows;
  for (const auto& [value, n] : nodes()) {
    if (n.kind || n.widget.isNull() || n.destroying) continue;
    const Handle w{value};
    QJsonArray controls;
    for (const auto& [child, c] : nodes())
      if (c.kind && c.parent == w && !c.widget.isNull()) controls.append(control(r, Handle{child}, c));
    const Size client = client_size(w);
    const auto it = r.windows.find(value);
    const Window painted = it == r.windows.end() ? Window{} : it->second;
    windows.append(QJsonObject{{"title", text_of(w)},
                               {"window", rect(window_rect(w))},
                               {"client", QJsonArray{client.width, client.height}},
                               {"dpi", window_dpi(w)},
                               {"scroll", scroll_info(w).position},
                               {"paints", painted.paints},
                               {"first_paint_ns", static_cast<double>(painted.first_paint_ns)},
                               {"controls", controls}});
  }
  return QJsonDocument(QJsonObject{{"pid", static_cast<int>(::getpid())}, {"windows", windows}})
      .toJson(QJsonDocument::Compact);
}

void write() {
  Report* r = target();
  if (r == nullptr) return;
  QByteArray doc = describe(*r);
  if (doc == r->last) return;
  const std::string path = r->folder + "/" + std::to_string(::getpid()) + ".json", temp = path + ".tmp";
  // Private like everything else of the user's: the report holds the codes the window shows.
  if (!fs::overwrite_file(temp, std::string_view(doc.constData(), static_cast<std::size_t>(doc.size())))) return;
  if (std::rename(temp.c_str(), path.c_str()) == 0) r->last = doc;
}

}  // namespace

void watch() {
  static bool started = false;
  if (started || target() == nullptr) return;
  started = true;
  // Between two events the windows are in a state a person can see; 50 ms keeps tests' waits short.
  auto* timer = new QTimer(QApplication::instance());
  QObject::connect(timer, &QTimer::timeout, [] { write(); });
  timer->start(50);
}

void painted(Handle window) {
  Report* r = target();
  if (r == nullptr) return;
  Window& w = r->windows[window.value];
  ++w.paints;
  if (w.first_paint_ns == 0) w.first_paint_ns = monotonic_ns();
}

void text_set(Handle handle, std::u16string_view before, std::u16string_view after) {
  Report* r = target();
  after = after.substr(0, after.find(u'\0'));
  if (r == nullptr || before == after) return;
  auto& shown = r->shown[handle.value];
  if (shown.empty() && !before.empty())
    shown.push_back(QString::fromUtf16(before.data(), static_cast<qsizetype>(before.size())));
  shown.push_back(QString::fromUtf16(after.data(), static_cast<qsizetype>(after.size())));
  while (shown.size() > kHistory) shown.pop_front();
}

}  // namespace platform::winsys::detail::report
