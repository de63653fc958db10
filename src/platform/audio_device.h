#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

// Audio endpoints and shared-mode streams: an enumerator of active endpoints, devices opened by id, the
// device's mix format, and a client that moves audio through a buffer the caller fills (render) or drains
// (capture). Every object is used on the thread that created its enumerator.
namespace platform::audio_device {

enum class Flow { Render, Capture };

// Device states.
inline constexpr std::uint32_t STATE_ACTIVE = 0x1;
inline constexpr std::uint32_t STATE_DISABLED = 0x2;
inline constexpr std::uint32_t STATE_NOTPRESENT = 0x4;
inline constexpr std::uint32_t STATE_UNPLUGGED = 0x8;

// Stream flags of `Client::initialize`.
inline constexpr std::uint32_t STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr std::uint32_t STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

// Buffer flags.
inline constexpr std::uint32_t BUFFERFLAGS_SILENT = 0x2;

// Format tags.
inline constexpr std::uint16_t FORMAT_PCM = 1;
inline constexpr std::uint16_t FORMAT_IEEE_FLOAT = 3;
inline constexpr std::uint16_t FORMAT_ALAW = 6;
inline constexpr std::uint16_t FORMAT_MULAW = 7;
inline constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// Result codes of the failures this layer makes itself.
inline constexpr std::uint32_t E_NOTFOUND = 0x80070490;
inline constexpr std::uint32_t E_UNSUPPORTED_FORMAT = 0x88890008;
inline constexpr std::uint32_t E_DEVICE_INVALIDATED = 0x88890004;
inline constexpr std::uint32_t E_NOT_INITIALIZED = 0x88890001;
inline constexpr std::uint32_t E_ALREADY_INITIALIZED = 0x88890002;
inline constexpr std::uint32_t E_BUFFER_TOO_LARGE = 0x88890006;
inline constexpr std::uint32_t E_OUT_OF_ORDER = 0x88890007;
inline constexpr std::uint32_t E_SERVICE_NOT_RUNNING = 0x88890010;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr Guid SUBTYPE_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid SUBTYPE_IEEE_FLOAT{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// A wave format; the last three fields count only when `tag` is FORMAT_EXTENSIBLE (`extra_size` 22).
struct WaveFormat {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t bytes_per_second = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint16_t extra_size = 0;
  std::uint16_t valid_bits = 0;
  std::uint32_t channel_mask = 0;
  Guid sub_format{};
  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// A plain format of the given tag (PCM or float).
WaveFormat simple_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits);
// The extensible form with the given sub-format and valid bits; the channel mask is the usual one for the count.
WaveFormat extensible_format(const Guid& sub_format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             std::uint16_t valid_bits);

// One packet of captured frames, valid until it is released.
struct CapturePacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // Frames in the next packet; 0 when none is waiting.
  virtual Result<std::uint32_t> next_packet_size() = 0;
  virtual Result<CapturePacket> get_buffer() = 0;
  virtual Status release_buffer(std::uint32_t frames) = 0;
};

class RenderService {
 public:
  virtual ~RenderService() = default;
  // Room for `frames` frames in the stream format, valid until it is released. The pointer may be null.
  virtual Result<std::uint8_t*> get_buffer(std::uint32_t frames) = 0;
  // Hands the frames to the device; BUFFERFLAGS_SILENT plays silence whatever the buffer holds.
  virtual Status release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

// A shared-mode stream on one device.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<WaveFormat> mix_format() = 0;
  // `buffer_duration` in units of 100 ns. Without STREAMFLAGS_AUTOCONVERTPCM the format must be the mix format.
  virtual Status initialize(std::uint32_t stream_flags, std::int64_t buffer_duration, const WaveFormat& format) = 0;
  // Frames the buffer holds.
  virtual Result<std::uint32_t> buffer_size() = 0;
  // Render: frames written and not yet played. Capture: frames waiting to be read.
  virtual Result<std::uint32_t> current_padding() = 0;
  virtual Status start() = 0;
  virtual Status stop() = 0;
  // Drops whatever the buffer holds; only while stopped.
  virtual Status reset() = 0;
  virtual Result<std::unique_ptr<CaptureService>> capture_service() = 0;
  virtual Result<std::unique_ptr<RenderService>> render_service() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> id() = 0;
  virtual Result<std::string> friendly_name() = 0;
  virtual Result<std::uint32_t> state() = 0;
  virtual Result<std::unique_ptr<Client>> activate() = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Active endpoints of one flow, in a stable order.
  virtual Result<std::vector<std::unique_ptr<Device>>> endpoints(Flow flow) = 0;
  // Any known endpoint by id; an unknown id fails.
  virtual Result<std::unique_ptr<Device>> device(const std::string& id) = 0;
  virtual Result<std::unique_ptr<Device>> default_output() = 0;
};

// Prepares the calling thread for audio; succeeds again on a thread that is already prepared.
Status initialize_thread();
void uninitialize_thread();

// A new enumerator of the audio system in use: the sound server, or the backend installed below.
Result<std::unique_ptr<Enumerator>> create_enumerator();

// Replaces the sound server for every later `create_enumerator` (tests); an empty function restores it.
using EnumeratorFactory = std::function<Result<std::unique_ptr<Enumerator>>()>;
void set_enumerator_factory(EnumeratorFactory factory);

// The sound server's enumerator.
Result<std::unique_ptr<Enumerator>> create_pulse_enumerator();

}  // namespace platform::audio_device
