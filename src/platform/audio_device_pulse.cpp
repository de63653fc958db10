// The audio endpoints of the sound server: sinks are render endpoints, sources that are not monitors are capture
// endpoints. A device's native sample spec is its mix format; a stream in any other format is refused unless the
// caller asks for conversion, which the server then performs.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "platform/audio_device.h"
#include "platform/owned_thread.h"

namespace platform::audio_device {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSinkPrefix = "sink:";
constexpr std::string_view kSourcePrefix = "source:";

Error pulse_error(int err) {
  if (err <= 0) err = PA_ERR_UNKNOWN;
  return Error::system(ErrorKind::System, pa_strerror(err), static_cast<std::uint32_t>(err));
}

Error own_error(const char* message, std::uint32_t code) { return Error::system(ErrorKind::System, message, code); }

Error unplugged() { return own_error("The audio endpoint device has been unplugged", E_DEVICE_INVALIDATED); }

// A device removed while a call on its stream is on its way (opening the stream, above all) makes the server
// answer that the device or the stream does not exist or was killed: the caller is told the device went away.
template <class T>
Result<T> device_gone(Result<T> r) {
  if (!r) {
    auto code = r.error().code();
    if (code == static_cast<std::uint32_t>(PA_ERR_NOENTITY) || code == static_cast<std::uint32_t>(PA_ERR_KILLED))
      return unplugged();
  }
  return r;
}

// How long one answer of the server may take. A server that takes the connection and then says nothing would
// otherwise hold its caller for good; past this the call fails as the server's time-out.
constexpr auto kServerWait = std::chrono::seconds(5);

// One connection to the server, driven by whichever thread calls into it: no mainloop thread of its own.
// A mainloop thread would be woken for every packet read and written, several hundred times a second during a
// call; pumping the loop from the caller costs one poll that does not wait. Every libpulse call runs under the
// connection's lock.
class Connection {
 public:
  static Result<std::shared_ptr<Connection>> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_mainloop_new();
    if (c->loop_ == nullptr) return pulse_error(PA_ERR_INTERNAL);
    c->context_ = pa_context_new(pa_mainloop_get_api(c->loop_), "Secure Tollvane");
    if (c->context_ == nullptr) return pulse_error(PA_ERR_INTERNAL);
    Lock lock(*c);
    // No autospawn: a missing server is a failure, not a reason to start one.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pulse_error(pa_context_errno(c->context_));
    const auto deadline = Clock::now() + kServerWait;
    for (;;) {
      pa_context_state_t s = pa_context_get_state(c->context_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) return pulse_error(pa_context_errno(c->context_));
      if (auto w = c->wait(deadline); !w) return w.error();
    }
    return c;
  }

  ~Connection() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(Connection& c) : lock_(c.mutex_) {}

   private:
    std::lock_guard<std::recursive_mutex> lock_;
  };

  pa_context* context() { return context_; }

  // Lock held. Dispatches until something has happened, at the latest until `deadline`; the calling thread's
  // stop wakes the poll and ends the wait at once.
  Status wait(Clock::time_point deadline) {
    const std::stop_token stop = current_stop();
    if (stop.stop_requested()) return stopped("Waiting for the sound server");
    const auto now = Clock::now();
    if (now >= deadline) return pulse_error(PA_ERR_TIMEOUT);
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
    int dispatched = 0;
    {
      std::stop_callback wake(stop, [loop = loop_] { pa_mainloop_wakeup(loop); });
      dispatched = iterate(static_cast<int>(std::min<std::int64_t>(left, 1000000000)));
    }
    if (stop.stop_requested()) return stopped("Waiting for the sound server");
    if (dispatched < 0) return pulse_error(PA_ERR_INTERNAL);
    return {};
  }

  // Lock held. Dispatches what has arrived and sends what is queued, without waiting. The server records in
  // 10 ms pieces and frames are sent a fifth of the buffer at a time, so every other 3 ms pass is enough.
  void pump() {
    auto now = Clock::now();
    if (now - last_pump_ < std::chrono::milliseconds(5)) return;
    last_pump_ = now;
    pump_now();
  }
  void pump_now() { (void)iterate(0); }

  // Lock held. Changes whenever the loop has dispatched something: until then no stream's state, readable or
  // writable size can have changed, so callers need not ask libpulse again.
  std::uint64_t generation() const { return generation_; }

  Error last_error() { return pulse_error(pa_context_errno(context_)); }

  // Waits (lock held) for an operation to finish; one that the server leaves unanswered is cancelled.
  Status finish(pa_operation* op) {
    if (op == nullptr) return last_error();
    const auto deadline = Clock::now() + kServerWait;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (auto w = wait(deadline); !w) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return w.error();
      }
    }
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!done) return last_error();
    return {};
  }

 private:
  Connection() = default;

  // One pass of the loop, its poll waiting at most `timeout_us` (0: not at all); what was dispatched, or < 0.
  int iterate(int timeout_us) {
    if (pa_mainloop_prepare(loop_, timeout_us) < 0) return -1;
    if (pa_mainloop_poll(loop_) < 0) return -1;
    int dispatched = pa_mainloop_dispatch(loop_);
    if (dispatched != 0) ++generation_;
    return dispatched;
  }

  std::recursive_mutex mutex_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  Clock::time_point last_pump_{};
  std::uint64_t generation_ = 1;
};

// What the server says about one sink or source.
struct DeviceInfo {
  Flow flow = Flow::Render;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
  bool unplugged = false;
};

struct Query {
  std::vector<DeviceInfo> found;
  bool failed = false;
};

// One listing callback for sinks and sources: their info records share the fields read here.
template <class Info>
void take_device(pa_context*, const Info* i, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (eol != 0) {
    if (eol < 0) q->failed = true;
    return;
  }
  DeviceInfo d;
  d.name = i->name;
  d.description = i->description != nullptr ? i->description : i->name;
  d.spec = i->sample_spec;
  d.map = i->channel_map;
  d.unplugged = i->active_port != nullptr && i->active_port->available == PA_PORT_AVAILABLE_NO;
  if constexpr (std::is_same_v<Info, pa_source_info>) {
    d.flow = Flow::Capture;
    d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  } else {
    d.flow = Flow::Render;
  }
  q->found.push_back(std::move(d));
}

// Lock held. Every device of one flow, in the server's index order.
Result<std::vector<DeviceInfo>> list(Connection& c, Flow flow) {
  Query q{{}, false};
  pa_operation* op = flow == Flow::Render ? pa_context_get_sink_info_list(c.context(), take_device<pa_sink_info>, &q)
                                          : pa_context_get_source_info_list(c.context(), take_device<pa_source_info>, &q);
  if (auto s = c.finish(op); !s) return s.error();
  if (q.failed) return c.last_error();
  return std::move(q.found);
}

// Lock held. One device by flow and name; none when the server does not know it.
Result<std::optional<DeviceInfo>> lookup(Connection& c, Flow flow, const std::string& name) {
  Query q{{}, false};
  pa_operation* op = flow == Flow::Render
                         ? pa_context_get_sink_info_by_name(c.context(), name.c_str(), take_device<pa_sink_info>, &q)
                         : pa_context_get_source_info_by_name(c.context(), name.c_str(), take_device<pa_source_info>, &q);
  if (auto s = c.finish(op); !s) return s.error();
  if (q.found.empty()) {
    if (q.failed && pa_context_errno(c.context()) != PA_ERR_NOENTITY) return c.last_error();
    return std::optional<DeviceInfo>();
  }
  return std::optional<DeviceInfo>(std::move(q.found.front()));
}

void silence(std::uint8_t* p, std::size_t n, const pa_sample_spec& spec) {
  std::memset(p, spec.format == PA_SAMPLE_U8 ? 0x80 : 0, n);
}

std::string device_id(Flow flow, const std::string& name) {
  return std::string(flow == Flow::Render ? kSinkPrefix : kSourcePrefix) + name;
}

// The mix format a sample spec stands for. Big-endian specs read as their little-endian twins: the server
// swaps bytes without touching the samples.
WaveFormat wave_from_spec(const pa_sample_spec& spec) {
  auto ch = static_cast<std::uint16_t>(spec.channels);
  switch (spec.format) {
    case PA_SAMPLE_U8:
      return extensible_format(SUBTYPE_PCM, ch, spec.rate, 8, 8);
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return extensible_format(SUBTYPE_PCM, ch, spec.rate, 16, 16);
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      return extensible_format(SUBTYPE_PCM, ch, spec.rate, 24, 24);
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return extensible_format(SUBTYPE_PCM, ch, spec.rate, 32, 24);
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return extensible_format(SUBTYPE_PCM, ch, spec.rate, 32, 32);
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return extensible_format(SUBTYPE_IEEE_FLOAT, ch, spec.rate, 32, 32);
    case PA_SAMPLE_ALAW:
      return simple_format(FORMAT_ALAW, ch, spec.rate, 8);
    case PA_SAMPLE_ULAW:
      return simple_format(FORMAT_MULAW, ch, spec.rate, 8);
    default:
      return simple_format(0, ch, spec.rate, 0);
  }
}

std::optional<pa_sample_spec> spec_from_wave(const WaveFormat& f) {
  pa_sample_spec spec{};
  spec.rate = f.rate;
  spec.channels = static_cast<std::uint8_t>(f.channels);
  if (f.channels == 0 || f.channels > PA_CHANNELS_MAX) return std::nullopt;
  bool pcm = f.tag == FORMAT_PCM || (f.tag == FORMAT_EXTENSIBLE && f.sub_format == SUBTYPE_PCM);
  bool flt = f.tag == FORMAT_IEEE_FLOAT || (f.tag == FORMAT_EXTENSIBLE && f.sub_format == SUBTYPE_IEEE_FLOAT);
  bool padded24 = f.tag == FORMAT_EXTENSIBLE && f.valid_bits == 24 && f.bits == 32;
  if (pcm && f.bits == 8)
    spec.format = PA_SAMPLE_U8;
  else if (pcm && f.bits == 16)
    spec.format = PA_SAMPLE_S16LE;
  else if (pcm && f.bits == 24)
    spec.format = PA_SAMPLE_S24LE;
  else if (pcm && padded24)
    spec.format = PA_SAMPLE_S24_32LE;
  else if (pcm && f.bits == 32)
    spec.format = PA_SAMPLE_S32LE;
  else if (flt && f.bits == 32)
    spec.format = PA_SAMPLE_FLOAT32LE;
  else
    return std::nullopt;
  if (f.block_align != pa_frame_size(&spec) || pa_sample_spec_valid(&spec) == 0) return std::nullopt;
  return spec;
}

pa_sample_spec little_endian(pa_sample_spec spec) {
  switch (spec.format) {
    case PA_SAMPLE_S16BE:
      spec.format = PA_SAMPLE_S16LE;
      break;
    case PA_SAMPLE_S24BE:
      spec.format = PA_SAMPLE_S24LE;
      break;
    case PA_SAMPLE_S24_32BE:
      spec.format = PA_SAMPLE_S24_32LE;
      break;
    case PA_SAMPLE_S32BE:
      spec.format = PA_SAMPLE_S32LE;
      break;
    case PA_SAMPLE_FLOAT32BE:
      spec.format = PA_SAMPLE_FLOAT32LE;
      break;
    default:
      break;
  }
  return spec;
}

class PulseClient;

class PulseCapture final : public CaptureService {
 public:
  explicit PulseCapture(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}
  Result<std::uint32_t> next_packet_size() override;
  Result<CapturePacket> get_buffer() override;
  Status release_buffer(std::uint32_t frames) override;

 private:
  std::shared_ptr<PulseClient> client_;
};

class PulseRender final : public RenderService {
 public:
  explicit PulseRender(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}
  Result<std::uint8_t*> get_buffer(std::uint32_t frames) override;
  Status release_buffer(std::uint32_t frames, std::uint32_t flags) override;

 private:
  std::shared_ptr<PulseClient> client_;
};

// The stream behind one client; shared with its services so either may outlive the other.
class PulseClient final {
 public:
  PulseClient(std::shared_ptr<Connection> c, Flow flow, std::string name)
      : c_(std::move(c)), flow_(flow), name_(std::move(name)) {}

  ~PulseClient() {
    if (stream_ == nullptr) return;
    Connection::Lock lock(*c_);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    c_->pump_now();  // sends the disconnection now, not at the connection's next use
  }

  Result<WaveFormat> mix_format() {
    Connection::Lock lock(*c_);
    auto info = current_device();
    if (!info) return info.error();
    return wave_from_spec(info->spec);
  }

  Status initialize(std::uint32_t flags, std::int64_t duration, const WaveFormat& format) {
    Connection::Lock lock(*c_);
    if (stream_ != nullptr) return own_error("The stream is already initialized", E_ALREADY_INITIALIZED);
    auto info = current_device();
    if (!info) return info.error();
    auto wanted = spec_from_wave(format);
    if (!wanted) return own_error("The requested stream format is not supported", E_UNSUPPORTED_FORMAT);
    pa_sample_spec native = little_endian(info->spec);
    bool same = wanted->format == native.format && wanted->rate == native.rate && wanted->channels == native.channels;
    if (!same && (flags & STREAMFLAGS_AUTOCONVERTPCM) == 0)
      return own_error("The requested stream format is not supported", E_UNSUPPORTED_FORMAT);
    spec_ = *wanted;
    frame_bytes_ = pa_frame_size(&spec_);

    pa_channel_map map;
    if (spec_.channels == info->map.channels)
      map = info->map;
    else
      pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_WAVEEX);
    stream_ = pa_stream_new(c_->context(), flow_ == Flow::Render ? "playback" : "capture", &spec_, &map);
    if (stream_ == nullptr) return c_->last_error();

    if (duration <= 0) duration = 100000;  // 10 ms, the server's usual period
    auto usec = static_cast<pa_usec_t>(duration / 10);
    auto bytes = static_cast<std::uint32_t>(pa_usec_to_bytes(usec, &spec_));
    bytes = std::max<std::uint32_t>(bytes - bytes % frame_bytes_, frame_bytes_);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Bound to this device (a removed device fails the stream instead of moving it), started by `start`.
    auto stream_flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    int rc;
    if (flow_ == Flow::Render) {
      attr.tlength = bytes;
      std::uint32_t req = std::max<std::uint32_t>(bytes / 5, static_cast<std::uint32_t>(frame_bytes_));
      attr.minreq = req - req % frame_bytes_;
      // Playback resumes as soon as anything is queued, as a device buffer does after running dry.
      attr.prebuf = static_cast<std::uint32_t>(frame_bytes_);
      rc = pa_stream_connect_playback(stream_, name_.c_str(), &attr, stream_flags, nullptr, nullptr);
    } else {
      std::uint32_t frag = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec_));
      attr.fragsize = std::max<std::uint32_t>(frag - frag % frame_bytes_, frame_bytes_);
      attr.maxlength = std::max(bytes, attr.fragsize * 4);
      rc = pa_stream_connect_record(stream_, name_.c_str(), &attr, stream_flags);
    }
    if (rc < 0) return drop_stream(c_->last_error());
    const auto deadline = Clock::now() + kServerWait;
    for (;;) {
      pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return drop_stream(c_->last_error());
      if (auto w = c_->wait(deadline); !w) return drop_stream(w.error());
    }
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
    std::uint32_t held = flow_ == Flow::Render ? got->tlength : got->maxlength;
    buffer_frames_ = static_cast<std::uint32_t>(held / frame_bytes_);
    return {};
  }

  Result<std::uint32_t> buffer_size() {
    Connection::Lock lock(*c_);
    if (auto s = usable(); !s) return s.error();
    return buffer_frames_;
  }

  Result<std::uint32_t> current_padding() {
    Connection::Lock lock(*c_);
    c_->pump();
    if (auto s = usable(); !s) return s.error();
    if (flow_ == Flow::Capture) {
      if (auto s = pull(); !s) return s.error();
      return static_cast<std::uint32_t>(captured_.size() / frame_bytes_);
    }
    return render_padding();
  }

  Status start() { return cork(false); }
  Status stop() {
    Connection::Lock lock(*c_);
    if (auto s = usable(); !s) return s;
    if (auto s = send_staged(); !s) return s;  // written frames play out, as from a device buffer
    return cork(true);
  }

  Status reset() {
    Connection::Lock lock(*c_);
    if (auto s = usable(); !s) return s;
    captured_.clear();
    held_frames_ = 0;
    staged_.clear();
    staged_frames_ = 0;
    return c_->finish(pa_stream_flush(stream_, nullptr, nullptr));
  }

  // Capture.
  Result<std::uint32_t> next_packet_size() {
    Connection::Lock lock(*c_);
    c_->pump();
    if (auto s = usable(); !s) return s.error();
    if (auto s = pull(); !s) return s.error();
    return static_cast<std::uint32_t>(captured_.size() / frame_bytes_);
  }

  Result<CapturePacket> get_capture_buffer() {
    Connection::Lock lock(*c_);
    if (auto s = usable(); !s) return s.error();
    if (held_frames_ != 0) return own_error("The previous packet was not released", E_OUT_OF_ORDER);
    if (auto s = pull(); !s) return s.error();
    held_frames_ = static_cast<std::uint32_t>(captured_.size() / frame_bytes_);
    return CapturePacket{captured_.data(), held_frames_, 0};
  }

  Status release_capture_buffer(std::uint32_t frames) {
    Connection::Lock lock(*c_);
    if (frames > held_frames_) return own_error("More frames released than were taken", E_OUT_OF_ORDER);
    captured_.erase(captured_.begin(), captured_.begin() + static_cast<std::ptrdiff_t>(frames * frame_bytes_));
    held_frames_ = 0;
    return {};
  }

  // Render.
  Result<std::uint8_t*> get_render_buffer(std::uint32_t frames) {
    Connection::Lock lock(*c_);
    if (auto s = usable(); !s) return s.error();
    auto padding = render_padding();
    if (!padding) return padding.error();
    if (frames > buffer_frames_ - std::min(*padding, buffer_frames_))
      return own_error("The requested buffer is larger than the room left", E_BUFFER_TOO_LARGE);
    // The frames go straight behind the ones staged already; the list reaches its largest size once.
    std::size_t at = static_cast<std::size_t>(staged_frames_) * frame_bytes_;
    std::size_t n = at + static_cast<std::size_t>(frames) * frame_bytes_ + 1;
    if (staged_.size() < n) staged_.resize(n);
    pending_frames_ = frames;
    return staged_.data() + at;
  }

  Status release_render_buffer(std::uint32_t frames, std::uint32_t flags) {
    Connection::Lock lock(*c_);
    if (auto s = usable(); !s) return s;
    if (frames > pending_frames_) return own_error("More frames released than were taken", E_OUT_OF_ORDER);
    pending_frames_ = 0;
    if (frames == 0) return {};
    std::size_t n = static_cast<std::size_t>(frames) * frame_bytes_;
    if ((flags & BUFFERFLAGS_SILENT) != 0)
      silence(staged_.data() + static_cast<std::size_t>(staged_frames_) * frame_bytes_, n, spec_);
    staged_frames_ += frames;
    // Each write wakes the server. A caller that tops the buffer up every few milliseconds has its frames sent
    // a fifth of the buffer at a time, or at once when the server's share runs below three quarters.
    auto queued = server_padding();
    if (!queued) return queued.error();
    if (staged_frames_ >= std::max<std::uint32_t>(buffer_frames_ / 5, 1) || *queued < buffer_frames_ / 4 * 3)
      return send_staged();
    return {};
  }

  Flow flow() const { return flow_; }

 private:
  Status drop_stream(Error e) {
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    return e;
  }

  // Lock held.
  Result<DeviceInfo> current_device() {
    auto info = lookup(*c_, flow_, name_);
    if (!info) return info.error();
    if (!*info) return unplugged();
    return std::move(**info);
  }

  // Lock held. A stream the server has ended (its device went away) fails every call.
  Status usable() {
    if (stream_ == nullptr) return own_error("The stream is not initialized", E_NOT_INITIALIZED);
    if (state_seen_ != c_->generation()) {
      ready_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
      state_seen_ = c_->generation();
    }
    if (ready_) return {};
    return unplugged();
  }

  // Lock held. Frames written and not played yet: those staged here and those the server holds.
  Result<std::uint32_t> render_padding() {
    auto queued = server_padding();
    if (!queued) return queued.error();
    return std::min(*queued + staged_frames_, buffer_frames_);
  }

  // Lock held. Frames queued in the stream that the server has not asked for yet.
  Result<std::uint32_t> server_padding() {
    if (writable_seen_ != c_->generation()) {
      std::size_t writable = pa_stream_writable_size(stream_);
      if (writable == static_cast<std::size_t>(-1)) return c_->last_error();
      writable_frames_ = static_cast<std::uint32_t>(writable / frame_bytes_);
      writable_seen_ = c_->generation();
    }
    return writable_frames_ >= buffer_frames_ ? 0 : buffer_frames_ - writable_frames_;
  }

  // Lock held. Hands the staged frames to the server now.
  Status send_staged() {
    if (staged_frames_ == 0) return {};
    std::size_t n = static_cast<std::size_t>(staged_frames_) * frame_bytes_;
    staged_frames_ = 0;
    writable_seen_ = 0;
    if (pa_stream_write(stream_, staged_.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return c_->last_error();
    c_->pump_now();  // sends it now rather than at the next pass
    return {};
  }

  // Lock held. Moves what the server has recorded into our packet buffer; holes read as silence. Nothing can
  // have arrived while the loop has dispatched nothing since the last time it was found empty.
  Status pull() {
    if (held_frames_ != 0 || drained_seen_ == c_->generation()) return {};
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(stream_, &data, &n) < 0) return c_->last_error();
      if (n == 0) {
        drained_seen_ = c_->generation();
        break;
      }
      std::size_t at = captured_.size();
      captured_.resize(at + n);
      if (data != nullptr)
        std::memcpy(captured_.data() + at, data, n);
      else
        silence(captured_.data() + at, n, spec_);
      pa_stream_drop(stream_);
    }
    return {};
  }

  Status cork(bool on) {
    Connection::Lock lock(*c_);
    if (auto s = usable(); !s) return s;
    return c_->finish(pa_stream_cork(stream_, on ? 1 : 0, nullptr, nullptr));
  }

  std::shared_ptr<Connection> c_;
  Flow flow_;
  std::string name_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  std::size_t frame_bytes_ = 1;
  std::uint32_t buffer_frames_ = 0;
  std::vector<std::uint8_t> captured_;
  std::uint32_t held_frames_ = 0;
  std::vector<std::uint8_t> staged_;  // render frames released and not yet sent, then the caller's buffer
  std::uint32_t staged_frames_ = 0;
  std::uint32_t pending_frames_ = 0;
  // What libpulse answered and the loop generation it answered in (0: ask again).
  std::uint64_t state_seen_ = 0;
  bool ready_ = false;
  std::uint64_t writable_seen_ = 0;
  std::uint32_t writable_frames_ = 0;
  std::uint64_t drained_seen_ = 0;
};

Result<std::uint32_t> PulseCapture::next_packet_size() { return device_gone(client_->next_packet_size()); }
Result<CapturePacket> PulseCapture::get_buffer() { return device_gone(client_->get_capture_buffer()); }
Status PulseCapture::release_buffer(std::uint32_t frames) { return device_gone(client_->release_capture_buffer(frames)); }
Result<std::uint8_t*> PulseRender::get_buffer(std::uint32_t frames) {
  return device_gone(client_->get_render_buffer(frames));
}
Status PulseRender::release_buffer(std::uint32_t frames, std::uint32_t flags) {
  return device_gone(client_->release_render_buffer(frames, flags));
}

class ClientHandle final : public Client {
 public:
  explicit ClientHandle(std::shared_ptr<PulseClient> c) : c_(std::move(c)) {}
  Result<WaveFormat> mix_format() override { return device_gone(c_->mix_format()); }
  Status initialize(std::uint32_t flags, std::int64_t duration, const WaveFormat& format) override {
    return device_gone(c_->initialize(flags, duration, format));
  }
  Result<std::uint32_t> buffer_size() override { return device_gone(c_->buffer_size()); }
  Result<std::uint32_t> current_padding() override { return device_gone(c_->current_padding()); }
  Status start() override { return device_gone(c_->start()); }
  Status stop() override { return device_gone(c_->stop()); }
  Status reset() override { return device_gone(c_->reset()); }
  Result<std::unique_ptr<CaptureService>> capture_service() override {
    if (c_->flow() != Flow::Capture) return own_error("No such interface supported", 0x80004002);
    if (auto s = c_->buffer_size(); !s) return s.error();
    return std::unique_ptr<CaptureService>(new PulseCapture(c_));
  }
  Result<std::unique_ptr<RenderService>> render_service() override {
    if (c_->flow() != Flow::Render) return own_error("No such interface supported", 0x80004002);
    if (auto s = c_->buffer_size(); !s) return s.error();
    return std::unique_ptr<RenderService>(new PulseRender(c_));
  }

 private:
  std::shared_ptr<PulseClient> c_;
};

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<Connection> c, DeviceInfo info) : c_(std::move(c)), info_(std::move(info)) {}
  Result<std::string> id() override { return device_id(info_.flow, info_.name); }
  Result<std::string> friendly_name() override { return info_.description; }
  Result<std::uint32_t> state() override {
    Connection::Lock lock(*c_);
    auto now = lookup(*c_, info_.flow, info_.name);
    if (!now) return now.error();
    if (!*now) return STATE_NOTPRESENT;
    return (*now)->unplugged ? STATE_UNPLUGGED : STATE_ACTIVE;
  }
  Result<std::unique_ptr<Client>> activate() override {
    return std::unique_ptr<Client>(new ClientHandle(std::make_shared<PulseClient>(c_, info_.flow, info_.name)));
  }

 private:
  std::shared_ptr<Connection> c_;
  DeviceInfo info_;
};

class PulseEnumerator final : public Enumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  Result<std::vector<std::unique_ptr<Device>>> endpoints(Flow flow) override {
    Connection::Lock lock(*c_);
    auto all = list(*c_, flow);
    if (!all) return all.error();
    std::vector<std::unique_ptr<Device>> out;
    for (auto& d : *all) {
      if (d.monitor || d.unplugged) continue;
      out.push_back(std::make_unique<PulseDevice>(c_, std::move(d)));
    }
    return out;
  }

  Result<std::unique_ptr<Device>> device(const std::string& id) override {
    Flow flow;
    std::string name;
    if (id.starts_with(kSinkPrefix)) {
      flow = Flow::Render;
      name = id.substr(kSinkPrefix.size());
    } else if (id.starts_with(kSourcePrefix)) {
      flow = Flow::Capture;
      name = id.substr(kSourcePrefix.size());
    } else {
      return own_error("Element not found.", E_NOTFOUND);
    }
    Connection::Lock lock(*c_);
    auto info = lookup(*c_, flow, name);
    if (!info) return info.error();
    if (!*info) return own_error("Element not found.", E_NOTFOUND);
    return std::unique_ptr<Device>(new PulseDevice(c_, std::move(**info)));
  }

  Result<std::unique_ptr<Device>> default_output() override {
    struct Server {
      std::string sink;
    } server;
    {
      Connection::Lock lock(*c_);
      auto* op = pa_context_get_server_info(
          c_->context(),
          [](pa_context*, const pa_server_info* i, void* u) {
            auto* s = static_cast<Server*>(u);
            if (i != nullptr && i->default_sink_name != nullptr) s->sink = i->default_sink_name;
          },
          &server);
      if (auto s = c_->finish(op); !s) return s.error();
    }
    if (server.sink.empty()) return own_error("Element not found.", E_NOTFOUND);
    return device(device_id(Flow::Render, server.sink));
  }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

Result<std::unique_ptr<Enumerator>> create_pulse_enumerator() {
  auto c = Connection::open();
  if (!c) return c.error();
  return std::unique_ptr<Enumerator>(new PulseEnumerator(std::move(*c)));
}

}  // namespace platform::audio_device
