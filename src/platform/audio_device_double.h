#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device.h"

// A scripted in-memory audio system for tests where no sound server can give the case: any mix format, any
// packet size, failures of any call, a device that goes away. Streams run on the real clock: a started capture
// stream offers one packet per packet time, a started render stream plays its buffer at the stream rate.
namespace platform::audio_device {

class DoubleAudio : public std::enable_shared_from_this<DoubleAudio> {
 public:
  // The value of one captured sample: frame index at the stream rate, channel, stream rate.
  using Signal = std::function<double(std::uint64_t frame, unsigned channel, std::uint32_t rate)>;

  struct DeviceSpec {
    std::string id;
    std::string name;
    Flow flow = Flow::Render;
    WaveFormat mix;
    std::uint32_t state = STATE_ACTIVE;
    std::optional<std::string> reported_id;  // what `Device::id` answers, when it should differ from `id`
    std::uint32_t packet_frames = 0;         // capture packet size at the stream rate; 0: 10 ms
    Signal signal;                           // capture content; silence when empty
    bool silent_packets = false;             // capture packets carry the silent flag
  };

  // What one render device has been given.
  struct Rendered {
    WaveFormat format;
    std::uint32_t stream_flags = 0;
    std::int64_t buffer_duration = 0;
    std::vector<std::uint8_t> bytes;      // every frame released, silence for silent releases
    std::vector<std::uint32_t> releases;  // frames of each release
    std::uint64_t underruns = 0;          // times the buffer ran dry while started
    bool started = false;
    bool stopped = false;
    bool reset = false;
  };

  static std::shared_ptr<DoubleAudio> create();

  void add(DeviceSpec spec);
  // The device goes away: its id is unknown from now on and its open streams fail.
  void remove(const std::string& id);
  void set_state(const std::string& id, std::uint32_t state);
  void set_default_output(const std::string& id);
  // Makes one call of one device fail. Operations: "device", "id", "name", "state", "activate", "mix_format",
  // "initialize", "buffer_size", "padding", "start", "stop", "reset", "service", "next_packet_size",
  // "get_buffer", "release_buffer"; "endpoints" with an empty id fails the listing.
  void fail(const std::string& id, const std::string& operation, Error error);
  // Makes one call of one device wait first.
  void delay(const std::string& id, const std::string& operation, std::chrono::milliseconds wait);
  // The device's buffers come back without a data pointer.
  void null_buffers(const std::string& id);

  // Render devices: the stream's history (the latest stream of the device).
  std::optional<Rendered> rendered(const std::string& id);

  // Makes `create_enumerator` answer with this double until `uninstall`.
  void install();
  static void uninstall();

  // Internal state, shared with the double's devices and streams.
  struct Stream;
  struct Entry {
    DeviceSpec spec;
    bool present = true;
    bool null_buffers = false;
    std::map<std::string, Error> failures;
    std::map<std::string, std::chrono::milliseconds> delays;
    std::shared_ptr<Stream> latest;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  std::optional<std::string> default_output;
  std::optional<Error> endpoints_failure;

  Entry* find(const std::string& id);
  // Applies the scripted delay, then answers the scripted failure of the call (lock not held).
  Status script(const std::string& id, const std::string& operation);
};

}  // namespace platform::audio_device
