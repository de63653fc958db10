/*
 * Converts between device sample encodings and floating point. A wave format is first classified
 * into a sample kind and a byte layout, and unsupported ones are refused with a code. Captured
 * frames are then decoded channel by channel and averaged to mono using that layout, while
 * playback goes the other way, one sample at a time. Both directions use -1 to 1 as full scale.
 */
#include "audio/sample_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace voice_audio {

namespace ad = platform::audio_device;
using platform::Error;
using platform::Result;

namespace {

std::string guid_text(const ad::Guid& g) {
  // The text takes 32 hex digits, 4 dashes and the terminator: 37 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

// `code` is the error prefix to which the refused width is added, as in
// "PCM_BITS_PER_SAMPLE_UNSUPPORTED=12".
Result<SampleKind> pcm_kind(std::uint16_t bits, const char* code) {
  switch (bits) {
    case 8:
      return SampleKind::U8;
    case 16:
      return SampleKind::I16;
    case 24:
      return SampleKind::I24;
    case 32:
      return SampleKind::I32;
    default:
      return Error::other(code + std::to_string(bits));
  }
}

Result<SampleKind> float_kind(std::uint16_t bits, const char* code) {
  switch (bits) {
    case 32:
      return SampleKind::F32;
    case 64:
      return SampleKind::F64;
    default:
      return Error::other(code + std::to_string(bits));
  }
}

// The number of bytes decode reads for the kind; append_mono_f32 checks the layout against it.
std::size_t kind_width(SampleKind kind) {
  switch (kind) {
    case SampleKind::U8:
      return 1;
    case SampleKind::I16:
      return 2;
    case SampleKind::I24:
      return 3;
    case SampleKind::I32:
      return 4;
    case SampleKind::F32:
      return 4;
    case SampleKind::F64:
      return 8;
  }
  return 8;
}

const char* too_short(SampleKind kind) {
  switch (kind) {
    case SampleKind::U8:
      return "U8_SAMPLE_TOO_SHORT";
    case SampleKind::I16:
      return "I16_SAMPLE_TOO_SHORT";
    case SampleKind::I24:
      return "I24_SAMPLE_TOO_SHORT";
    case SampleKind::I32:
      return "I32_SAMPLE_TOO_SHORT";
    case SampleKind::F32:
      return "F32_SAMPLE_TOO_SHORT";
    case SampleKind::F64:
      return "F64_SAMPLE_TOO_SHORT";
  }
  return "F64_SAMPLE_TOO_SHORT";
}

// Integers are divided by the size of their negative range, so the lowest value gives exactly -1
// and the highest falls just short of 1. The caller makes sure that enough bytes are there.
float decode(const std::uint8_t* p, SampleKind kind) {
  switch (kind) {
    case SampleKind::U8:
      // Unsigned bytes are centred on 128: 0 gives -1, 128 gives 0 and 255 gives about 0.992.
      return static_cast<float>((static_cast<int>(p[0]) - 128) / 128.0);
    case SampleKind::I16: {
      std::int16_t v;
      // Copying avoids a misaligned read, as `p` may be at any byte address.
      std::memcpy(&v, p, 2);
      return static_cast<float>(v / 32768.0);
    }
    case SampleKind::I24: {
      std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      // Extends the sign of the 24-bit value: 0xFFFFFF is 16777215, less 16777216 gives -1.
      if ((v & 0x800000) != 0) v -= 0x1000000;
      return static_cast<float>(v / 8388608.0);
    }
    case SampleKind::I32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(v / 2147483648.0);
    }
    case SampleKind::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleKind::F64: {
      double v;
      std::memcpy(&v, p, 8);
      return static_cast<float>(v);
    }
  }
  return 0;
}

// Rounds half away from zero and saturates at the given limits.
std::int64_t round_clamped(double v, double lo, double hi) {
  double r = std::round(v);
  // Clamping comes before the cast, because converting a double outside the integer's range is
  // undefined.
  return static_cast<std::int64_t>(std::clamp(r, lo, hi));
}

}  // namespace

Result<FormatInfo> classify_format(const ad::WaveFormat* f) {
  if (f == nullptr) return Error::other("MIX_FORMAT_POINTER_NULL");
  // Only a starting value; each case below assigns the kind or returns an error.
  Result<SampleKind> kind = SampleKind::U8;
  switch (f->tag) {
    case ad::FORMAT_PCM:
      kind = pcm_kind(f->bits, "PCM_BITS_PER_SAMPLE_UNSUPPORTED=");
      break;
    case ad::FORMAT_IEEE_FLOAT:
      kind = float_kind(f->bits, "FLOAT_BITS_PER_SAMPLE_UNSUPPORTED=");
      break;
    case ad::FORMAT_EXTENSIBLE:
      if (f->sub_format == ad::SUBTYPE_PCM)
        kind = pcm_kind(f->bits, "EXTENSIBLE_PCM_BITS_UNSUPPORTED=");
      else if (f->sub_format == ad::SUBTYPE_IEEE_FLOAT)
        kind = float_kind(f->bits, "EXTENSIBLE_FLOAT_BITS_UNSUPPORTED=");
      else
        return Error::other("EXTENSIBLE_SUBFORMAT_UNSUPPORTED=" + guid_text(f->sub_format));
      break;
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "MIX_FORMAT_TAG_UNSUPPORTED=0x%04X", f->tag);
      return Error::other(buf);
    }
  }
  if (!kind) return kind.error();
  if (f->channels == 0) return Error::other("MIX_FORMAT_CHANNELS_ZERO");
  if (f->bits == 0) return Error::other("MIX_FORMAT_SAMPLE_WIDTH_ZERO");
  // Rounds bits up to whole bytes, so 24 bits take 3.
  std::size_t sample_bytes = (static_cast<std::size_t>(f->bits) + 7) / 8;
  std::size_t expected = sample_bytes * f->channels;
  // Samples must be packed without padding, since readers and writers step by sample_bytes. Stereo
  // 24-bit needs a block of 6 bytes; 24-bit samples in 4-byte slots give 8 and are refused.
  if (f->block_align != expected) {
    return Error::other("MIX_FORMAT_BLOCK_ALIGN_UNSUPPORTED=" + std::to_string(f->block_align) +
                        " EXPECTED=" + std::to_string(expected));
  }
  FormatInfo info;
  info.channels = f->channels;
  info.frame_bytes = f->block_align;
  info.sample_bytes = sample_bytes;
  info.rate = f->rate;
  info.tag = f->tag;
  info.bits = f->bits;
  info.kind = *kind;
  return info;
}

Result<std::size_t> append_mono_f32(const std::uint8_t* data, std::size_t length, std::size_t frames,
                                    const FormatInfo& format, std::vector<float>& out) {
  // Tested by division because the product itself could wrap and slip past the length check below.
  if (format.frame_bytes != 0 && frames > std::numeric_limits<std::size_t>::max() / format.frame_bytes)
    return Error::other("INPUT_PCM_SIZE_OVERFLOW");
  std::size_t needed = frames * format.frame_bytes;
  if (length < needed) {
    return Error::other("INPUT_PCM_BUFFER_TOO_SMALL=" + std::to_string(length) + " REQUIRED=" + std::to_string(needed));
  }
  // All checks come before the first append, so a refused packet leaves `out` unchanged.
  if (frames > 0 && format.channels > 0 && format.sample_bytes < kind_width(format.kind))
    return Error::other(too_short(format.kind));
  // Growing by the packet alone would copy the whole list on every call to a list that keeps growing.
  if (out.capacity() - out.size() < frames) out.reserve(std::max(out.size() + frames, 2 * out.capacity()));
  auto channels = static_cast<float>(format.channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::size_t c = 0; c < format.channels; ++c) {
      float v = decode(data + f * format.frame_bytes + c * format.sample_bytes, format.kind);
      // Infinities and NaN count as silence; a single one would otherwise spoil the whole frame's
      // sum.
      v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
      sum += v;
    }
    // The average keeps the result within -1 to 1: channels of 0.5 and -0.25 give 0.125. A format
    // without channels yields silence, still one sample per frame.
    out.push_back(format.channels == 0 ? 0.0f : sum / channels);
  }
  return frames;
}

// Integer kinds are scaled by their highest positive value, so 1 and -1 land equally far from the
// centre. The clamp makes louder input saturate instead of wrapping.
void write_sample(std::uint8_t* slot, SampleKind kind, double value) {
  double v = std::clamp(value, -1.0, 1.0);
  switch (kind) {
    case SampleKind::U8:
      // Silence is 128, 1 becomes 255 and -1 becomes 1.
      slot[0] = static_cast<std::uint8_t>(round_clamped(v * 127 + 128, 0, 255));
      break;
    case SampleKind::I16: {
      // 0.5 gives 16383.5, which rounds to 16384; -1 gives -32767.
      auto s = static_cast<std::int16_t>(round_clamped(v * 32767, -32768, 32767));
      std::memcpy(slot, &s, 2);
      break;
    }
    case SampleKind::I24: {
      auto s = static_cast<std::int32_t>(round_clamped(v * 8388607, -2147483648.0, 2147483647.0));
      // Going through unsigned makes the shifts take plain two's complement bytes, lowest first:
      // -1 is -8388607, stored as 01 00 80.
      auto u = static_cast<std::uint32_t>(s);
      slot[0] = static_cast<std::uint8_t>(u & 0xFF);
      slot[1] = static_cast<std::uint8_t>((u >> 8) & 0xFF);
      slot[2] = static_cast<std::uint8_t>((u >> 16) & 0xFF);
      break;
    }
    case SampleKind::I32: {
      // The scale is a double because a float cannot hold 2147483647 exactly.
      auto s = static_cast<std::int32_t>(round_clamped(v * 2147483647.0, -2147483648.0, 2147483647.0));
      std::memcpy(slot, &s, 4);
      break;
    }
    case SampleKind::F32: {
      auto s = static_cast<float>(v);
      std::memcpy(slot, &s, 4);
      break;
    }
    case SampleKind::F64:
      std::memcpy(slot, &v, 8);
      break;
  }
}

}  // namespace voice_audio
