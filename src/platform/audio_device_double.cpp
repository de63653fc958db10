/*
 * Simulates audio devices in memory: capture packets are computed from a signal function, and
 * rendered bytes are recorded for later inspection. Stream positions follow the steady clock, so a
 * running stream gains frames at its sample rate without any thread. Enumerator, device, client
 * and service objects share one DoubleAudio and look up their entry by id under its mutex. Most
 * calls first go through script(), which applies a configured delay or failure; it locks the same
 * mutex, so it has to run before the caller takes the lock. Streams exist only after a client's
 * initialize() and are shared by that client, its services and the entry.
 */
#include "platform/audio_device_double.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace platform::audio_device {

namespace {

using Clock = std::chrono::steady_clock;

Error device_gone() {
  return Error::system(ErrorKind::System, "The audio endpoint device has been unplugged", E_DEVICE_INVALIDATED);
}

// Encodes one sample in [-1, 1] in a stream format (little-endian integers or floats).
void encode(const WaveFormat& f, std::uint8_t* out, double v) {
  // Keeps the integer conversions below within the range of the sample width.
  v = std::clamp(v, -1.0, 1.0);
  // An extensible format names its sample type in sub_format, not in the tag.
  bool flt = f.tag == FORMAT_IEEE_FLOAT || (f.tag == FORMAT_EXTENSIBLE && f.sub_format == SUBTYPE_IEEE_FLOAT);
  if (flt && f.bits == 32) {
    auto x = static_cast<float>(v);
    std::memcpy(out, &x, 4);
  } else if (flt && f.bits == 64) {
    std::memcpy(out, &v, 8);
  } else if (f.bits == 8) {
    // 8-bit samples are unsigned around 128: -1 gives 1, 0 gives 128 and 1 gives 255.
    out[0] = static_cast<std::uint8_t>(std::lround(v * 127 + 128));
  } else {
    int bytes = (f.bits + 7) / 8;
    // For 16 bits the scale is 32767, so 0.5 becomes 16383.5, rounds to 16384 (0x4000) and is
    // stored as 00 40. The shift below works on the unsigned value, which yields the two's
    // complement bytes of negative samples.
    double scale = std::ldexp(1.0, f.bits - 1) - 1;
    auto x = static_cast<std::int64_t>(std::llround(v * scale));
    for (int i = 0; i < bytes; ++i)
      out[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(x) >> (8 * i)) & 0xFF);
  }
}

}  // namespace

// State of one initialized stream, used with DoubleAudio::mutex held. Positions are counted in
// frames from the creation of the stream. The entry shares ownership, so the recording can still
// be read after the client is gone.
struct DoubleAudio::Stream {
  std::string id;
  Flow flow = Flow::Render;
  WaveFormat format;
  std::uint32_t buffer_frames = 0;
  bool running = false;
  Clock::time_point since{};
  double elapsed_before = 0;  // frames of stream time before the latest start

  // Capture.
  std::uint64_t produced = 0;
  // Backs the pointer handed out by the capture get_buffer(); the next call overwrites it.
  std::vector<std::uint8_t> packet;
  // Frames handed out and not yet released; the upper limit for a release.
  std::uint32_t held = 0;

  // Render.
  std::uint64_t written = 0;
  // Never exceeds `written`; the difference is the padding still to be played.
  std::uint64_t played = 0;
  std::uint64_t last_elapsed = 0;
  std::vector<std::uint8_t> scratch;
  // Frames granted by the last render get_buffer(), the limit for the release that follows.
  std::uint32_t taken = 0;
  Rendered rendered;

  // Stream time in whole frames: at 48000 Hz, 0.25 s after the first start gives 12000. The part
  // from earlier runs is kept as a double, so stopping and starting does not lose fractions.
  std::uint64_t elapsed() const {
    double frames = elapsed_before;
    if (running) frames += std::chrono::duration<double>(Clock::now() - since).count() * format.rate;
    return static_cast<std::uint64_t>(frames);
  }

  // Moves the play position up to the present. With written 960, played 480 and 600 frames
  // elapsed, the 480 queued frames are used up, one underrun is counted and played becomes 960;
  // the other 120 frames are not charged to audio written later.
  void advance() {
    std::uint64_t now = elapsed();
    std::uint64_t d = now - last_elapsed;
    last_elapsed = now;
    std::uint64_t queued = written - played;
    if (d > queued) {
      // Counted only when a non-empty queue runs dry, so one long gap is a single underrun and an
      // unfilled stream has none.
      if (queued > 0 && running) ++rendered.underruns;
      played = written;
    } else {
      played += d;
    }
  }
};

namespace {

// Capture side of a stream. Taking a packet does not consume it: `produced` moves on in
// release_buffer(), so the position of the signal follows what the reader has released.
class DoubleCapture final : public CaptureService {
 public:
  DoubleCapture(std::shared_ptr<DoubleAudio> a, std::shared_ptr<DoubleAudio::Stream> s)
      : a_(std::move(a)), s_(std::move(s)) {}

  Result<std::uint32_t> next_packet_size() override {
    if (auto st = a_->script(s_->id, "next_packet_size"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    if (auto st = alive(); !st) return st.error();
    return ready_frames();
  }

  Result<CapturePacket> get_buffer() override {
    if (auto st = a_->script(s_->id, "get_buffer"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    if (auto st = alive(); !st) return st.error();
    // With too little audio waiting this is 0, and the call succeeds with an empty packet.
    std::uint32_t frames = ready_frames();
    auto* e = a_->find(s_->id);
    const auto& spec = e->spec;
    // The extra byte keeps data() non-null for an empty packet, so a null pointer comes only from
    // null_buffers.
    s_->packet.assign(static_cast<std::size_t>(frames) * s_->format.block_align + 1, 0);
    std::size_t sample_bytes = (s_->format.bits + 7) / 8;
    for (std::uint32_t i = 0; i < frames; ++i) {
      for (unsigned c = 0; c < s_->format.channels; ++c) {
        // The signal is asked by absolute frame number, which keeps it continuous across packets;
        // without a signal the samples are zero. The function runs while the mutex is held.
        double v = spec.signal ? spec.signal(s_->produced + i, c, s_->format.rate) : 0.0;
        // Samples are interleaved: in 16-bit stereo with a block of 4 bytes, frame 3 of channel 1
        // starts at 3 * 4 + 1 * 2 = 14.
        encode(s_->format, s_->packet.data() + i * s_->format.block_align + c * sample_bytes, v);
      }
    }
    s_->held = frames;
    CapturePacket p;
    p.data = e->null_buffers ? nullptr : s_->packet.data();
    p.frames = frames;
    p.flags = spec.silent_packets ? BUFFERFLAGS_SILENT : 0;
    return p;
  }

  Status release_buffer(std::uint32_t frames) override {
    if (auto st = a_->script(s_->id, "release_buffer"); !st) return st;
    std::lock_guard lock(a_->mutex);
    if (frames > s_->held) {
      return Error::system(ErrorKind::System, "More frames released than were taken", E_OUT_OF_ORDER);
    }
    // Fewer frames than were taken may be released; the remainder is offered again, and releasing
    // 0 leaves the position where it was.
    s_->produced += frames;
    s_->held = 0;
    return {};
  }

 private:
  // Call with the mutex held. On success the entry exists, which is why callers use find()
  // afterwards without a null check.
  Status alive() {
    auto* e = a_->find(s_->id);
    if (e == nullptr || !e->present) return device_gone();
    return {};
  }

  std::uint32_t ready_frames() {
    auto* e = a_->find(s_->id);
    // The default packet lasts 10 ms, 480 frames at 48000 Hz; max() keeps it at one frame or more
    // for rates below 100.
    std::uint32_t packet = e->spec.packet_frames != 0 ? e->spec.packet_frames : std::max(1u, s_->format.rate / 100);
    std::uint64_t now = s_->elapsed();
    // A reader that falls behind loses the oldest audio, as a device buffer overflows.
    if (now > s_->produced + s_->buffer_frames) s_->produced = now - s_->buffer_frames;
    // All or nothing: 479 waiting frames for a packet of 480 count as none. Since the backlog is
    // capped at buffer_frames, a packet larger than the buffer never becomes ready.
    return now - s_->produced >= packet ? packet : 0;
  }

  std::shared_ptr<DoubleAudio> a_;
  std::shared_ptr<DoubleAudio::Stream> s_;
};

// Render side of a stream. get_buffer() reserves room, and only release_buffer() queues and
// records the frames.
class DoubleRender final : public RenderService {
 public:
  DoubleRender(std::shared_ptr<DoubleAudio> a, std::shared_ptr<DoubleAudio::Stream> s)
      : a_(std::move(a)), s_(std::move(s)) {}

  Result<std::uint8_t*> get_buffer(std::uint32_t frames) override {
    if (auto st = a_->script(s_->id, "get_buffer"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(s_->id);
    if (e == nullptr || !e->present) return device_gone();
    // Brings the play position up to date first, so frames played since the last call count as
    // free room.
    s_->advance();
    std::uint64_t padding = s_->written - s_->played;
    // With a buffer of 4800 frames and 4000 queued, 800 are granted and 801 refused. min() keeps
    // the unsigned subtraction from wrapping.
    if (frames > s_->buffer_frames - std::min<std::uint64_t>(padding, s_->buffer_frames)) {
      return Error::system(ErrorKind::System, "The requested buffer is larger than the room left", E_BUFFER_TOO_LARGE);
    }
    // The non-zero fill makes bytes the caller leaves unwritten show up in the recording instead
    // of passing for silence.
    s_->scratch.assign(static_cast<std::size_t>(frames) * s_->format.block_align + 1, 0xA5);
    s_->taken = frames;
    // The frames stay reserved although the pointer is null, so the caller can still release them,
    // for instance as silent.
    if (e->null_buffers) return static_cast<std::uint8_t*>(nullptr);
    return s_->scratch.data();
  }

  Status release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    if (auto st = a_->script(s_->id, "release_buffer"); !st) return st;
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(s_->id);
    if (e == nullptr || !e->present) return device_gone();
    // Releasing fewer frames than were taken is allowed; the rest of the reservation lapses.
    if (frames > s_->taken) {
      return Error::system(ErrorKind::System, "More frames released than were taken", E_OUT_OF_ORDER);
    }
    std::size_t n = static_cast<std::size_t>(frames) * s_->format.block_align;
    auto& out = s_->rendered.bytes;
    // The silent flag records zeros and ignores what the caller put in the buffer.
    if ((flags & BUFFERFLAGS_SILENT) != 0)
      out.insert(out.end(), n, 0);
    else
      out.insert(out.end(), s_->scratch.begin(), s_->scratch.begin() + static_cast<std::ptrdiff_t>(n));
    s_->written += frames;
    s_->taken = 0;
    s_->rendered.releases.push_back(frames);
    return {};
  }

 private:
  std::shared_ptr<DoubleAudio> a_;
  std::shared_ptr<DoubleAudio::Stream> s_;
};

// One client carries at most one stream: s_ is empty until initialize() succeeds and is not
// replaced later. Another stream on the same device needs another client.
class DoubleClient final : public Client {
 public:
  DoubleClient(std::shared_ptr<DoubleAudio> a, std::string id) : a_(std::move(a)), id_(std::move(id)) {}

  Result<WaveFormat> mix_format() override {
    if (auto st = a_->script(id_, "mix_format"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(id_);
    if (e == nullptr || !e->present) return device_gone();
    return e->spec.mix;
  }

  Status initialize(std::uint32_t flags, std::int64_t duration, const WaveFormat& format) override {
    if (auto st = a_->script(id_, "initialize"); !st) return st;
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(id_);
    if (e == nullptr || !e->present) return device_gone();
    if (s_) return Error::system(ErrorKind::System, "The stream is already initialized", E_ALREADY_INITIALIZED);
    if (format != e->spec.mix && (flags & STREAMFLAGS_AUTOCONVERTPCM) == 0) {
      return Error::system(ErrorKind::System, "The requested stream format is not supported", E_UNSUPPORTED_FORMAT);
    }
    // Reached by converted formats and by the mix format itself; a zero here would give a stream
    // without time or without bytes.
    if (format.channels == 0 || format.rate == 0 || format.block_align == 0) {
      return Error::system(ErrorKind::System, "The requested stream format is not supported", E_UNSUPPORTED_FORMAT);
    }
    auto s = std::make_shared<DoubleAudio::Stream>();
    s->id = id_;
    s->flow = e->spec.flow;
    s->format = format;
    // Durations shorter than 100000 units of 100 ns, which is 10 ms, are raised to that.
    std::int64_t d = std::max<std::int64_t>(duration, 100000);
    // A duration of 2000000 (200 ms) at 48000 Hz gives 9600 frames; a duration of 0 gives 480.
    s->buffer_frames = static_cast<std::uint32_t>(d * format.rate / 10000000);
    s->rendered.format = format;
    s->rendered.stream_flags = flags;
    // Records the duration as requested, before the minimum is applied.
    s->rendered.buffer_duration = duration;
    // Replaces the stream of any earlier client, so rendered() reports on the newest one only.
    e->latest = s;
    s_ = std::move(s);
    return {};
  }

  Result<std::uint32_t> buffer_size() override {
    if (auto st = a_->script(id_, "buffer_size"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    if (auto st = ready(); !st) return st.error();
    return s_->buffer_frames;
  }

  Result<std::uint32_t> current_padding() override {
    // The operation name used by fail() and delay() is "padding", not the name of the method.
    if (auto st = a_->script(id_, "padding"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    if (auto st = ready(); !st) return st.error();
    if (s_->flow == Flow::Capture) {
      // Reports at most a full buffer, but leaves `produced` alone; old audio is dropped when the
      // capture service next looks for a packet.
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(s_->elapsed() - s_->produced, s_->buffer_frames));
    }
    s_->advance();
    return static_cast<std::uint32_t>(s_->written - s_->played);
  }

  Status start() override {
    if (auto st = a_->script(id_, "start"); !st) return st;
    std::lock_guard lock(a_->mutex);
    if (auto st = ready(); !st) return st;
    // Starting a running stream must not reset `since`, or the time already elapsed would be lost.
    if (!s_->running) {
      s_->running = true;
      s_->since = Clock::now();
      s_->rendered.started = true;
    }
    return {};
  }

  Status stop() override {
    if (auto st = a_->script(id_, "stop"); !st) return st;
    std::lock_guard lock(a_->mutex);
    if (auto st = ready(); !st) return st;
    if (s_->running) {
      // Has to come before `running` is cleared, because elapsed() counts the current run only
      // while the flag is set.
      if (s_->flow == Flow::Render) s_->advance();
      // Banks the time of this run. The clock is read again after advance(), so stream time does
      // not fall behind the position already accounted for.
      s_->elapsed_before += std::chrono::duration<double>(Clock::now() - s_->since).count() * s_->format.rate;
      s_->running = false;
    }
    s_->rendered.stopped = true;
    return {};
  }

  Status reset() override {
    if (auto st = a_->script(id_, "reset"); !st) return st;
    std::lock_guard lock(a_->mutex);
    if (auto st = ready(); !st) return st;
    // Queued frames are dropped without counting an underrun, and the bytes already recorded stay
    // in the recording.
    s_->played = s_->written;
    // Skips the capture position to the present, so the backlog is gone while stream time carries
    // on.
    s_->produced = s_->elapsed();
    s_->rendered.reset = true;
    return {};
  }

  Result<std::unique_ptr<CaptureService>> capture_service() override {
    // Both kinds of service are scripted under the one name "service".
    if (auto st = a_->script(id_, "service"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    if (auto st = ready(); !st) return st.error();
    if (s_->flow != Flow::Capture) return Error::system(ErrorKind::System, "No such interface supported", 0x80004002);
    // Each call makes a new object over the same stream, so positions are shared, and the stream
    // outlives the client if need be.
    return std::unique_ptr<CaptureService>(new DoubleCapture(a_, s_));
  }

  Result<std::unique_ptr<RenderService>> render_service() override {
    if (auto st = a_->script(id_, "service"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    if (auto st = ready(); !st) return st.error();
    if (s_->flow != Flow::Render) return Error::system(ErrorKind::System, "No such interface supported", 0x80004002);
    return std::unique_ptr<RenderService>(new DoubleRender(a_, s_));
  }

 private:
  // Call with the mutex held. A removed device is reported ahead of a missing initialize(); after
  // success s_ is set.
  Status ready() {
    auto* e = a_->find(id_);
    if (e == nullptr || !e->present) return device_gone();
    if (!s_) return Error::system(ErrorKind::System, "The stream is not initialized", E_NOT_INITIALIZED);
    return {};
  }

  std::shared_ptr<DoubleAudio> a_;
  std::string id_;
  std::shared_ptr<DoubleAudio::Stream> s_;
};

class DoubleDevice final : public Device {
 public:
  DoubleDevice(std::shared_ptr<DoubleAudio> a, std::string id) : a_(std::move(a)), id_(std::move(id)) {}

  Result<std::string> id() override {
    if (auto st = a_->script(id_, "id"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(id_);
    // Fails only for an unknown id: remove() keeps the entry, so id and name can still be read
    // afterwards.
    if (e == nullptr) return device_gone();
    // reported_id changes only what the caller sees; lookups go on using id_.
    return e->spec.reported_id.value_or(e->spec.id);
  }
  Result<std::string> friendly_name() override {
    if (auto st = a_->script(id_, "name"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(id_);
    if (e == nullptr) return device_gone();
    return e->spec.name;
  }
  Result<std::uint32_t> state() override {
    if (auto st = a_->script(id_, "state"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(id_);
    // A removed device is a successful answer here, not an error as in activate().
    if (e == nullptr || !e->present) return STATE_NOTPRESENT;
    return e->spec.state;
  }
  Result<std::unique_ptr<Client>> activate() override {
    if (auto st = a_->script(id_, "activate"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(id_);
    if (e == nullptr || !e->present) return device_gone();
    return std::unique_ptr<Client>(new DoubleClient(a_, id_));
  }

 private:
  std::shared_ptr<DoubleAudio> a_;
  std::string id_;
};

class DoubleEnumerator final : public Enumerator {
 public:
  explicit DoubleEnumerator(std::shared_ptr<DoubleAudio> a) : a_(std::move(a)) {}

  Result<std::vector<std::unique_ptr<Device>>> endpoints(Flow flow) override {
    std::lock_guard lock(a_->mutex);
    // Kept apart from the failures of the entries, because listing belongs to no single device.
    if (a_->endpoints_failure) return *a_->endpoints_failure;
    std::vector<std::unique_ptr<Device>> out;
    // Devices are listed in the order in which they were added.
    for (auto& e : a_->entries) {
      if (e.present && e.spec.flow == flow && e.spec.state == STATE_ACTIVE)
        out.push_back(std::make_unique<DoubleDevice>(a_, e.spec.id));
    }
    return out;
  }

  Result<std::unique_ptr<Device>> device(const std::string& id) override {
    if (auto st = a_->script(id, "device"); !st) return st.error();
    std::lock_guard lock(a_->mutex);
    auto* e = a_->find(id);
    // Any state is accepted as long as the device was not removed.
    if (e == nullptr || !e->present) return Error::system(ErrorKind::System, "Element not found.", E_NOTFOUND);
    return std::unique_ptr<Device>(new DoubleDevice(a_, id));
  }

  Result<std::unique_ptr<Device>> default_output() override {
    std::optional<std::string> id;
    {
      std::lock_guard lock(a_->mutex);
      id = a_->default_output;
      // An id that was set wins even if that device is inactive; if it was removed, device() below
      // reports it as not found. Otherwise the first active render device is taken.
      if (!id) {
        for (auto& e : a_->entries)
          if (e.present && e.spec.flow == Flow::Render && e.spec.state == STATE_ACTIVE) {
            id = e.spec.id;
            break;
          }
      }
    }
    if (!id) return Error::system(ErrorKind::System, "Element not found.", E_NOTFOUND);
    // Called after the block above has released the mutex, because device() locks it again.
    return device(*id);
  }

 private:
  std::shared_ptr<DoubleAudio> a_;
};

}  // namespace

std::shared_ptr<DoubleAudio> DoubleAudio::create() { return std::make_shared<DoubleAudio>(); }

// Call with the mutex held and use the pointer only under that lock. The first match wins, so a
// second entry with the same id is not reached here, even after the first was removed.
DoubleAudio::Entry* DoubleAudio::find(const std::string& id) {
  for (auto& e : entries)
    if (e.spec.id == id) return &e;
  return nullptr;
}

// Copies the delay and the failure under the lock, then sleeps without it, so a slow device does
// not hold up other threads. With both set, the call waits and then fails. Neither is used up:
// they apply to each later call as well. An unknown id passes, and the caller does its own check.
Status DoubleAudio::script(const std::string& id, const std::string& operation) {
  std::optional<std::chrono::milliseconds> wait;
  std::optional<Error> failure;
  {
    std::lock_guard lock(mutex);
    auto* e = find(id);
    if (e == nullptr) return {};
    if (auto it = e->delays.find(operation); it != e->delays.end()) wait = it->second;
    if (auto it = e->failures.find(operation); it != e->failures.end()) failure = it->second;
  }
  if (wait) std::this_thread::sleep_for(*wait);
  if (failure) return *failure;
  return {};
}

void DoubleAudio::add(DeviceSpec spec) {
  std::lock_guard lock(mutex);
  Entry e;
  e.spec = std::move(spec);
  entries.push_back(std::move(e));
}

void DoubleAudio::remove(const std::string& id) {
  std::lock_guard lock(mutex);
  // Marked, not erased, so open clients get the device-gone error and rendered() still finds the
  // recording.
  if (auto* e = find(id)) e->present = false;
}

void DoubleAudio::set_state(const std::string& id, std::uint32_t state) {
  std::lock_guard lock(mutex);
  if (auto* e = find(id)) e->spec.state = state;
}

void DoubleAudio::set_default_output(const std::string& id) {
  std::lock_guard lock(mutex);
  default_output = id;
}

void DoubleAudio::fail(const std::string& id, const std::string& operation, Error error) {
  std::lock_guard lock(mutex);
  // Only this pair of an empty id and "endpoints" affects the listing. Other failures need a
  // device that has already been added; for an unknown id the call does nothing.
  if (id.empty() && operation == "endpoints") {
    endpoints_failure = std::move(error);
    return;
  }
  if (auto* e = find(id)) e->failures.insert_or_assign(operation, std::move(error));
}

void DoubleAudio::delay(const std::string& id, const std::string& operation, std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex);
  // A later delay for the same operation replaces the earlier one. Listing endpoints does not go
  // through script(), so it cannot be delayed.
  if (auto* e = find(id)) e->delays.insert_or_assign(operation, wait);
}

void DoubleAudio::null_buffers(const std::string& id) {
  std::lock_guard lock(mutex);
  if (auto* e = find(id)) e->null_buffers = true;
}

std::optional<DoubleAudio::Rendered> DoubleAudio::rendered(const std::string& id) {
  std::lock_guard lock(mutex);
  auto* e = find(id);
  if (e == nullptr || !e->latest) return std::nullopt;
  // Brings the underrun count up to the present before the copy is taken.
  if (e->latest->flow == Flow::Render && e->latest->running) e->latest->advance();
  return e->latest->rendered;
}

void DoubleAudio::install() {
  // The installed factory holds only a weak reference, so it does not keep the double alive; once
  // the last owner is gone, creating an enumerator fails. shared_from_this() requires an object
  // owned by a shared_ptr, as create() returns.
  std::weak_ptr<DoubleAudio> weak = shared_from_this();
  set_enumerator_factory([weak]() -> Result<std::unique_ptr<Enumerator>> {
    auto self = weak.lock();
    if (!self) return Error::system(ErrorKind::System, "The audio service is not running", E_SERVICE_NOT_RUNNING);
    return std::unique_ptr<Enumerator>(new DoubleEnumerator(self));
  });
}

// Affects enumerators created from now on; existing ones hold their own reference and keep using
// the double.
void DoubleAudio::uninstall() { set_enumerator_factory({}); }

}  // namespace platform::audio_device
