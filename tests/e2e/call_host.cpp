// Hosts one installation's call worker for the end-to-end tests. Commands come one per line on standard
// input; every change of the View and of the callable contacts goes to standard output, one line each:
//
//   call-host --microphone ID --output ID
//
//   in:  call SEAT | answer | decline | hangup | mute | unmute | test-microphone | test-playback | quit
//        (end of input drops the command queue)
//   out: id SEAT                   this installation, once its identity is prepared
//        contacts SEAT,SEAT,...    the callable contacts, whenever they change
//        view {...}                the whole View as JSON, whenever it changes
//        feedback SENT RECEIVED    resend requests (NACK) the calls sent and received, once the worker returned
//        ended                     the worker has returned
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <thread>

#include "calling/worker.h"
#include "contacts/voice_call_contacts.h"
#include "core/voice_identity.h"
#include "platform/owned_thread.h"
#include "platform/webrtc.h"

namespace {

using namespace std::chrono_literals;
using voice_call::Command;

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

json::Value view_json(const voice_call::ViewFields& v) {
  return {{"status", v.status}, {"peer", v.peer},     {"call_id", v.call_id}, {"ring_problem", v.ring_problem},
          {"incoming", v.incoming}, {"busy", v.busy}, {"online", v.online},   {"muted", v.muted},
          {"ready", v.ready}};
}

bool same(const voice_call::ViewFields& a, const voice_call::ViewFields& b) {
  return std::tie(a.status, a.peer, a.call_id, a.ring_problem, a.incoming, a.busy, a.online, a.muted, a.ready) ==
         std::tie(b.status, b.peer, b.call_id, b.ring_problem, b.incoming, b.busy, b.online, b.muted, b.ready);
}

}  // namespace

int main(int argc, char** argv) {
  voice_audio::Selection selection;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--microphone") selection.input = {argv[i + 1], argv[i + 1]};
    else if (flag == "--output") selection.output = {argv[i + 1], argv[i + 1]};
  }

  {
    auto identity = voice_identity::Identity::prepare();
    if (!identity) {
      say("error " + identity.error().text());
      return 1;
    }
    say("id " + identity->installation_id());
  }

  auto view = std::make_shared<voice_call::View>();
  auto [tx, rx] = platform::channel<Command>();
  auto worker = voice_call::start(std::move(rx), view);
  if (!worker) {
    say("error " + worker.error().text());
    return 1;
  }

  auto watcher = platform::OwnedThread::start([&](std::stop_token stop) {
    std::string last_view, last_contacts = "-";
    std::optional<voice_call::ViewFields> last_fields;
    for (int tick = 0; !stop.stop_requested(); ++tick) {
      // Written out only when it changed: the host's own cost stays out of what a call costs.
      const voice_call::ViewFields fields = view->copy();
      if (!last_fields || !same(fields, *last_fields)) {
        last_fields = fields;
        const std::string v = json::compact(view_json(fields));
        if (v != last_view) say("view " + (last_view = v));
      }
      if (tick % 10 == 0) {
        std::string c;
        for (const auto& seat : voice_call::contacts()) c += (c.empty() ? "" : ",") + seat;
        if (c != last_contacts) say("contacts " + (last_contacts = c));
      }
      std::this_thread::sleep_for(10ms);
    }
    const std::string v = json::compact(view_json(view->copy()));
    if (v != last_view) say("view " + v);
  });
  if (!watcher) {
    say("error " + watcher.error().text());
    return 1;
  }

  std::optional<platform::Sender<Command>> commands(std::move(tx));
  // Standard input is polled, so that the reader ends by its stop too and is joined before the exit.
  auto reader = platform::OwnedThread::start([&](std::stop_token stop) {
    std::string pending;
    char buf[4096];
    while (!stop.stop_requested() && commands) {
      pollfd in{0, POLLIN, 0};
      if (::poll(&in, 1, 50) <= 0) continue;
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; commands && (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        if (line.rfind("call ", 0) == 0) commands->try_send(Command{Command::Call{line.substr(5), selection}});
        else if (line == "answer") commands->try_send(Command{Command::Answer{selection}});
        else if (line == "decline") commands->try_send(Command{Command::Decline{}});
        else if (line == "hangup") commands->try_send(Command{Command::Hangup{}});
        else if (line == "mute") commands->try_send(Command{Command::SetMuted{true}});
        else if (line == "unmute") commands->try_send(Command{Command::SetMuted{false}});
        else if (line == "test-microphone") commands->try_send(Command{Command::TestMicrophone{selection}});
        else if (line == "test-playback") commands->try_send(Command{Command::TestPlayback{selection}});
        else if (line == "quit") commands->try_send(Command{Command::Quit{}});
      }
    }
    commands.reset();  // end of input: the worker sees a disconnected queue
  });
  if (!reader) {
    say("error " + reader.error().text());
    return 1;
  }

  // Ends on quit or at the end of the input, as the window's worker does.
  worker->wait();
  worker->join();
  watcher->join();
  reader->join();
  const auto feedback = platform::webrtc::feedback_counts();
  say("feedback " + std::to_string(feedback.nack_sent) + " " + std::to_string(feedback.nack_received));
  say("ended");
  std::fflush(stdout);
  _exit(0);
}
