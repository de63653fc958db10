// The call audio engine on a private sound server's virtual devices: capture-to-frame latency,
// playback-queue-to-sink latency, the CPU of the audio thread (with its server connection) during a steady call,
// and underruns.
//   audio_engine [--seconds N]   (N: length of the steady run, 60 by default)
#include "audio/audio_engine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/sample_format.h"
#include "platform/audio_device.h"
#include "platform/owned_thread.h"

namespace {

namespace ad = platform::audio_device;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const voice_audio::Selection kSelection{{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}};

double seconds_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

std::vector<int> threads() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.push_back(std::stoi(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// CPU seconds of the calling thread.
double this_thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of the given threads of this process, from the same scheduler clock as `this_thread_cpu`: the
// kernel names a thread's CPU clock by its id.
double thread_cpu(const std::vector<int>& tids) {
  double total = 0;
  for (int tid : tids) {
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec t{};
    if (clock_gettime(clock, &t) != 0) continue;
    total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double maximum(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

// A private server from the test fixture script, stopped on exit.
struct Server {
  std::filesystem::path dir;
  std::string script = std::string(TOLLVANE_SOURCE_DIR) + "/scripts/pulse-fixture.sh";
  bool start() {
    char pattern[] = "/tmp/tollvane-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    if (std::system(("bash '" + script + "' start '" + dir.string() + "'").c_str()) != 0) return false;
    setenv("PULSE_SERVER", ("unix:" + (dir / "run" / "pa.sock").string()).c_str(), 1);
    return true;
  }
  ~Server() {
    if (dir.empty()) return;
    (void)std::system(("bash '" + script + "' stop '" + dir.string() + "'").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// An open stream on one device in its own format.
struct Stream {
  std::unique_ptr<ad::Enumerator> enumerator;
  std::unique_ptr<ad::Client> client;
  std::unique_ptr<ad::CaptureService> capture;
  std::unique_ptr<ad::RenderService> render;
  voice_audio::FormatInfo format;
  std::uint32_t buffer = 0;

  bool open(const std::string& id, std::int64_t duration) {
    auto e = ad::create_enumerator();
    if (!e) return false;
    enumerator = std::move(*e);
    auto d = enumerator->device(id);
    if (!d) return false;
    auto c = (*d)->activate();
    if (!c) return false;
    client = std::move(*c);
    auto mix = client->mix_format();
    if (!mix) return false;
    auto info = voice_audio::classify_format(&*mix);
    if (!info || !client->initialize(0, duration, *mix)) return false;
    format = *info;
    auto size = client->buffer_size();
    if (!size) return false;
    buffer = *size;
    if (id.starts_with("source:")) {
      auto s = client->capture_service();
      if (!s) return false;
      capture = std::move(*s);
    } else {
      auto s = client->render_service();
      if (!s) return false;
      render = std::move(*s);
    }
    return client->start().ok();
  }
};

// Records a source as mono and keeps, per sample, an estimate of when it was captured.
struct Recorder {
  std::vector<float> samples;
  std::atomic<std::size_t> count{0};    // samples recorded so far, for other threads
  std::vector<double> packet_end_time;  // per packet: arrival time, seconds since t0
  std::vector<std::size_t> packet_end;  // per packet: sample count after it
  std::uint32_t rate = 0;
  std::atomic<bool> ready{false};

  void run(const std::string& id, Clock::time_point t0, const std::stop_token& stop) {
    Stream s;
    if (!s.open(id, 1000000)) return;
    rate = s.format.rate;
    ready = true;
    while (!stop.stop_requested()) {
      for (;;) {
        auto n = s.capture->next_packet_size();
        if (!n || *n == 0) break;
        auto p = s.capture->get_buffer();
        if (!p) return;
        (void)voice_audio::append_mono_f32(p->data, p->frames * s.format.frame_bytes, p->frames, s.format, samples);
        (void)s.capture->release_buffer(p->frames);
        packet_end_time.push_back(seconds_since(t0, Clock::now()));
        packet_end.push_back(samples.size());
        count = samples.size();
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // When sample i was captured, at the latest.
  double time_of(std::size_t i) const {
    auto it = std::upper_bound(packet_end.begin(), packet_end.end(), i);
    if (it == packet_end.end()) return NAN;
    std::size_t k = static_cast<std::size_t>(it - packet_end.begin());
    return packet_end_time[k] - static_cast<double>(packet_end[k] - 1 - i) / rate;
  }
};

// Clicks into the microphone and the time from each click's capture to the frame that completes it.
std::vector<double> capture_latency(voice_audio::Audio& audio, platform::Receiver<voice_audio::Frame>& rx, int clicks) {
  std::vector<double> latencies;
  Stream feed;
  if (!feed.open("sink:microphone_feed", 100000)) {
    std::puts("could not open the microphone feed");
    return latencies;
  }
  const Clock::time_point t0 = Clock::now();
  std::mutex mutex;
  std::vector<double> onsets;  // when each click plays on the feed sink
  auto player = platform::OwnedThread::start([&](std::stop_token stop) {
    const std::uint32_t rate = feed.format.rate;
    std::uint64_t written = 0;
    const std::uint64_t spacing = rate / 4;
    while (!stop.stop_requested()) {
      auto padding = feed.client->current_padding();
      if (!padding) return;
      std::uint32_t room = feed.buffer - std::min(*padding, feed.buffer);
      if (room > 0) {
        auto buf = feed.render->get_buffer(room);
        if (!buf) return;
        double now = seconds_since(t0, Clock::now());
        for (std::uint32_t f = 0; f < room; ++f) {
          std::uint64_t n = written + f;
          // A burst of 2 ms at 1 kHz every 250 ms.
          std::uint64_t at = n % spacing;
          double v =
              at < rate / 500 ? 0.8 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(at) / rate) : 0;
          if (at == 0 && n > 0) {
            std::lock_guard lock(mutex);
            onsets.push_back(now + static_cast<double>(*padding + f) / rate);
          }
          voice_audio::write_sample(*buf + f * feed.format.frame_bytes, feed.format.kind, v);
        }
        (void)feed.render->release_buffer(room, 0);
        written += room;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  if (!player) {
    std::printf("no thread for the clicks: %s\n", player.error().text().c_str());
    return latencies;
  }

  std::vector<std::pair<double, std::size_t>> heard;  // arrival time of a frame holding an onset, and the index
  bool loud = false;
  std::size_t quiet = 0;
  auto end = Clock::now() + std::chrono::milliseconds(250 * clicks + 500);
  while (Clock::now() < end) {
    voice_audio::Frame f;
    if (rx.recv_for(f, 5ms) != platform::RecvResult::Received) continue;
    double arrival = seconds_since(t0, Clock::now());
    for (std::size_t i = 0; i < f.size(); ++i) {
      bool now_loud = std::fabs(f[i]) > 0.05f;
      if (now_loud && !loud) heard.push_back({arrival, i});
      if (now_loud) loud = true;
      // Quiet for a while ends a burst.
      quiet = now_loud ? 0 : quiet + 1;
      if (quiet > 480) loud = false;
    }
  }
  player->join();
  (void)audio;
  // Pair each heard onset with the latest click played before it.
  std::lock_guard lock(mutex);
  for (auto [arrival, index] : heard) {
    double frame_done_after_onset = static_cast<double>(959 - index) / 48000;
    double best = NAN;
    for (double o : onsets)
      if (o <= arrival) best = o;
    if (std::isnan(best)) continue;
    double latency = arrival - best - frame_done_after_onset;
    if (latency >= 0 && latency < 0.5) latencies.push_back(latency * 1000);
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  int steady_seconds = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) steady_seconds = std::max(1, std::atoi(argv[i + 1]));

  std::printf(
      "audio engine on virtual devices: microphone 44.1 kHz 16-bit mono (converted), headset 48 kHz float stereo\n");
  Server server;
  if (!server.start()) {
    std::puts("the sound server did not start");
    return 1;
  }
  auto before = threads();
  auto audio = voice_audio::Audio::start(kSelection);
  std::vector<int> audio_threads;
  for (int t : threads())
    if (!std::binary_search(before.begin(), before.end(), t)) audio_threads.push_back(t);
  if (!audio) {
    std::printf("audio did not start: %s\n", audio.error().text().c_str());
    return 1;
  }
  auto rx = audio->take_capture();

  // 1. Capture to frame.
  auto latencies = capture_latency(*audio, *rx, 24);
  std::printf("measured %zu clicks played into the microphone\n", latencies.size());

  // 2. A steady call: the peer's speech (a continuous tone) fed at 20 ms, the microphone read as it comes.
  Recorder recorder;
  const Clock::time_point t0 = Clock::now();
  auto rec = platform::OwnedThread::start([&](std::stop_token stop) { recorder.run("source:headset.monitor", t0, stop); });
  if (!rec) {
    std::printf("no thread for the recorder: %s\n", rec.error().text().c_str());
    return 1;
  }
  while (!recorder.ready) std::this_thread::sleep_for(1ms);
  // The floor under the audio thread's figure: a thread that only sleeps 3 ms between passes, as the engine
  // does. On a virtual machine each wake-up alone can cost tens of microseconds.
  std::atomic<double> idle_cpu{0};
  std::atomic<bool> idle_measure{false};
  auto idle = platform::OwnedThread::start([&](std::stop_token stop) {
    double from = 0;
    bool measuring = false;
    while (!stop.stop_requested()) {
      if (idle_measure && !measuring) {
        from = this_thread_cpu();
        measuring = true;
      } else if (!idle_measure && measuring) {
        idle_cpu = this_thread_cpu() - from;
        measuring = false;
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  if (!idle) {
    std::printf("no thread for the floor: %s\n", idle.error().text().c_str());
    return 1;
  }

  std::vector<double> sent_click;  // playback latency probes: when a click's frame was queued
  const double tone = 441.0;
  std::uint64_t n = 0;
  double cpu0 = 0, cpu = 0, wall = 1;
  Clock::time_point w0;
  auto next = Clock::now();
  const int frames_total = (steady_seconds + 4) * 50;
  const int steady_from = 50;  // one second to settle
  const int steady_to = steady_from + steady_seconds * 50;
  std::size_t steady_begin_sample = 0, steady_end_sample = 0;
  for (int k = 0; k < frames_total; ++k) {
    if (k == steady_from) {
      cpu0 = thread_cpu(audio_threads);
      idle_measure = true;
      w0 = Clock::now();
      steady_begin_sample = recorder.count;
    }
    if (k == steady_to) {
      cpu = thread_cpu(audio_threads) - cpu0;
      idle_measure = false;
      wall = std::chrono::duration<double>(Clock::now() - w0).count();
      steady_end_sample = recorder.count;
    }
    voice_audio::Frame f(960);
    bool probe = k >= steady_to + 25 && (k - steady_to) % 25 == 0;
    for (std::size_t i = 0; i < f.size(); ++i, ++n) {
      if (k < steady_to) {
        f[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * tone * static_cast<double>(n) / 48000));
      } else {
        f[i] = probe && i < 96 ? 0.8f : 0.0f;  // after the steady run: silence with a 2 ms click every 0.5 s
      }
    }
    if (probe) sent_click.push_back(seconds_since(t0, Clock::now()));
    (void)audio->playback.try_send(std::move(f));
    voice_audio::Frame in;
    while (rx->try_recv(in) == platform::RecvResult::Received) {
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  rec->join();
  idle->join();
  if (audio->error->get()) std::printf("the audio thread ended with %s\n", audio->error->get()->c_str());

  // Underruns: breaks in the steady tone as heard on the headset.
  std::uint64_t underruns = 0;
  {
    std::size_t from = steady_begin_sample, to = std::min(steady_end_sample, recorder.samples.size());
    std::size_t quiet = 0;
    double last_crossing = -1;
    double period = 48000 / tone;
    for (std::size_t i = from + 1; i < to; ++i) {
      float a = recorder.samples[i - 1], b = recorder.samples[i];
      quiet = std::fabs(b) < 0.01f ? quiet + 1 : 0;
      if (quiet == 48) ++underruns;  // 1 ms of silence inside the tone
      if (a < 0 && b >= 0) {
        double t = static_cast<double>(i - 1) + a / (a - b);
        if (last_crossing >= 0 && std::fabs(t - last_crossing - period) > 0.05 * period) ++underruns;
        last_crossing = t;
      }
    }
  }

  // Playback queue to sink: from queuing a click's frame to hearing it on the headset's monitor.
  std::vector<double> playback;
  {
    std::size_t start = steady_end_sample;
    bool loud = false;
    std::size_t quiet = 0;
    std::vector<double> heard;
    for (std::size_t i = start; i < recorder.samples.size(); ++i) {
      bool now_loud = std::fabs(recorder.samples[i]) > 0.4f;
      if (now_loud && !loud) heard.push_back(recorder.time_of(i));
      loud = loud || now_loud;
      quiet = now_loud ? 0 : quiet + 1;
      if (quiet > 4800) loud = false;
    }
    for (double h : heard) {
      double best = NAN;
      for (double s : sent_click)
        if (s <= h) best = s;
      if (!std::isnan(best) && h - best < 1.0) playback.push_back((h - best) * 1000);
    }
  }
  std::printf("heard %zu of %zu clicks queued for playback\n", playback.size(), sent_click.size());

  std::printf("capture_to_frame_latency_median: %.1f ms\n", median(latencies));
  std::printf("capture_to_frame_latency_max: %.1f ms\n", maximum(latencies));
  std::printf("playback_queue_to_sink_latency_median: %.1f ms\n", median(playback));
  std::printf("playback_queue_to_sink_latency_max: %.1f ms\n", maximum(playback));
  std::printf("audio_thread_cpu: %.2f %%_of_one_core\n", 100 * cpu / wall);
  std::printf("idle_3ms_loop_cpu: %.2f %%_of_one_core\n", 100 * idle_cpu / wall);
  if (idle_cpu > 0) std::printf("cpu_ratio_to_floor: %.2f ratio\n", cpu / idle_cpu);
  std::printf("underruns_in_%d_s: %llu count\n", steady_seconds, static_cast<unsigned long long>(underruns));
  return 0;
}
