/*
 * Checks how device formats are classified, how device bytes become mono float samples and how
 * samples are encoded back, mostly with tables whose rows share one loop. The classification rows
 * go through classify_format and compare its fields or the exact error text. The conversion tests
 * build a FormatInfo directly, which also allows sizes that do not fit the sample kind. Small
 * helpers lay out input and expected bytes, and marker values around them reveal overwritten data.
 * The last test covers the sidetone queue, where push keeps the newest samples and mix takes the
 * oldest.
 */
#include "audio/sample_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "audio/sidetone.h"

namespace {

namespace ad = platform::audio_device;
using voice_audio::FormatInfo;
using voice_audio::SampleKind;

// The alignment is set after the format is built, so a row can give one that contradicts its
// channels and width. The rate is fixed at 48000, which the loop over the rows expects.
ad::WaveFormat plain(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits, std::uint16_t block_align) {
  ad::WaveFormat f = ad::simple_format(tag, channels, 48000, bits);
  f.block_align = block_align;
  return f;
}

// Takes the container width and the valid bits separately, so 24 valid bits in a 32-bit container
// can be described.
ad::WaveFormat extensible(const ad::Guid& sub, std::uint16_t channels, std::uint16_t bits, std::uint16_t valid) {
  return ad::extensible_format(sub, channels, 48000, bits, valid);
}

// An empty error selects the success checks. The defaults let a failing row end after its error
// text.
struct ClassifyCase {
  const char* name;
  ad::WaveFormat format;
  std::string error;  // empty: success
  SampleKind kind = SampleKind::U8;
  std::size_t frame_bytes = 0;
  std::size_t sample_bytes = 0;
};

TEST(ClassifyFormat, TableOfFormatsAndCodes) {
  // All digits differ between neighbouring groups, so the expected text shows that the last eight
  // bytes are printed in order, as two and then six.
  ad::Guid other{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // A frame is channels times bytes per sample: 16-bit stereo needs 2 * 2 = 4, so an alignment of
  // 6 is refused. For 24 valid bits in 32 the container decides: the kind is I32 and a stereo
  // frame has 8 bytes.
  const ClassifyCase cases[] = {
      {"pcm16 stereo", plain(1, 2, 16, 4), "", SampleKind::I16, 4, 2},
      {"pcm16 bad align", plain(1, 2, 16, 6), "MIX_FORMAT_BLOCK_ALIGN_UNSUPPORTED=6 EXPECTED=4"},
      {"pcm8", plain(1, 1, 8, 1), "", SampleKind::U8, 1, 1},
      {"pcm24", plain(1, 2, 24, 6), "", SampleKind::I24, 6, 3},
      {"pcm32", plain(1, 1, 32, 4), "", SampleKind::I32, 4, 4},
      {"pcm12", plain(1, 1, 12, 2), "PCM_BITS_PER_SAMPLE_UNSUPPORTED=12"},
      {"float32", plain(3, 2, 32, 8), "", SampleKind::F32, 8, 4},
      {"float64", plain(3, 1, 64, 8), "", SampleKind::F64, 8, 8},
      {"float16", plain(3, 1, 16, 2), "FLOAT_BITS_PER_SAMPLE_UNSUPPORTED=16"},
      {"ext float32", extensible(ad::SUBTYPE_IEEE_FLOAT, 2, 32, 32), "", SampleKind::F32, 8, 4},
      {"ext pcm 24 in 32", extensible(ad::SUBTYPE_PCM, 2, 32, 24), "", SampleKind::I32, 8, 4},
      {"ext pcm 20", extensible(ad::SUBTYPE_PCM, 1, 20, 20), "EXTENSIBLE_PCM_BITS_UNSUPPORTED=20"},
      {"ext float 48", extensible(ad::SUBTYPE_IEEE_FLOAT, 1, 48, 48), "EXTENSIBLE_FLOAT_BITS_UNSUPPORTED=48"},
      {"ext other guid", extensible(other, 1, 16, 16),
       "EXTENSIBLE_SUBFORMAT_UNSUPPORTED=12345678-9ABC-DEF0-0123-456789ABCDEF"},
      {"adpcm tag", plain(2, 1, 4, 1), "MIX_FORMAT_TAG_UNSUPPORTED=0x0002"},
      {"alaw tag", plain(6, 1, 8, 1), "MIX_FORMAT_TAG_UNSUPPORTED=0x0006"},
      {"no channels", plain(1, 0, 16, 0), "MIX_FORMAT_CHANNELS_ZERO"},
      // The tag rule runs first: it refuses a width of zero, and an unknown tag before the channel count.
      {"pcm width zero", plain(1, 1, 0, 0), "PCM_BITS_PER_SAMPLE_UNSUPPORTED=0"},
      {"bad tag before channels", plain(0x55, 0, 0, 0), "MIX_FORMAT_TAG_UNSUPPORTED=0x0055"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = voice_audio::classify_format(&c.format);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      // A failed result holds no format, so the field checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->frame_bytes, c.frame_bytes);
    EXPECT_EQ(r->sample_bytes, c.sample_bytes);
    EXPECT_EQ(r->channels, c.format.channels);
    EXPECT_EQ(r->tag, c.format.tag);
    EXPECT_EQ(r->rate, 48000u);
  }
  EXPECT_EQ(voice_audio::classify_format(nullptr).error().text(), "MIX_FORMAT_POINTER_NULL");
}

// The subformat decides the kind, while the extensible tag 0xFFFE is passed on unchanged. A rate
// of 0 gets through, so a user of the format has to refuse it, as the ring output does with its
// own message.
TEST(ClassifyFormat, ExtensibleFloatKeepsItsTagAndRateZeroIsNotChecked) {
  auto f = ad::extensible_format(ad::SUBTYPE_IEEE_FLOAT, 2, 0, 32, 32);
  auto r = voice_audio::classify_format(&f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tag, 0xFFFE);
  EXPECT_EQ(r->rate, 0u);
}

// Computes the frame size but checks nothing, so tests can pair a kind with a sample size too
// small for it.
FormatInfo info(SampleKind kind, std::size_t channels, std::size_t sample_bytes) {
  FormatInfo f;
  f.kind = kind;
  f.channels = channels;
  f.sample_bytes = sample_bytes;
  f.frame_bytes = channels * sample_bytes;
  f.rate = 48000;
  return f;
}

// Appends the value's bytes as they lie in memory. Callers name T explicitly: a plain -32768 is an
// int and would add four bytes instead of two.
template <class T>
void put(std::vector<std::uint8_t>& bytes, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  bytes.insert(bytes.end(), b, b + sizeof(T));
}

// expected holds one value per frame, not per sample, because the channels are averaged.
struct MonoCase {
  const char* name;
  FormatInfo format;
  std::vector<std::uint8_t> bytes;
  std::vector<float> expected;
};

TEST(AppendMonoF32, TableOfKindsAndValues) {
  std::vector<MonoCase> cases;
  // Unsigned 8-bit samples are centred on 128: 255 is 127 above it and 1 is 127 below, so the
  // average is exactly 0.
  cases.push_back({"u8 stereo 255,1 is 0", info(SampleKind::U8, 2, 1), {255, 1}, {0.0f}});
  cases.push_back({"u8 mono 0 and 128", info(SampleKind::U8, 1, 1), {0, 128}, {-1.0f, 0.0f}});
  {
    std::vector<std::uint8_t> b;
    put<std::int16_t>(b, -32768);
    put<std::int16_t>(b, 16384);
    cases.push_back({"i16 mono", info(SampleKind::I16, 1, 2), b, {-1.0f, 0.5f}});
  }
  // The bytes are little-endian, so this is 0xC00000. Sign-extended it is -4194304, and divided by
  // 8388608 it gives -0.5. Without the sign extension it would come out as +1.5.
  cases.push_back({"i24 negative", info(SampleKind::I24, 1, 3), {0x00, 0x00, 0xC0}, {-0.5f}});
  cases.push_back({"i24 positive", info(SampleKind::I24, 1, 3), {0x00, 0x00, 0x40}, {0.5f}});
  {
    std::vector<std::uint8_t> b;
    // The channels are -1.0 and 2^30 / 2^31 = 0.5, and their average is -0.25.
    put<std::int32_t>(b, std::numeric_limits<std::int32_t>::min());
    put<std::int32_t>(b, 1 << 30);
    cases.push_back({"i32 stereo", info(SampleKind::I32, 2, 4), b, {-0.25f}});
  }
  {
    std::vector<std::uint8_t> b;
    // A sample that is not finite counts as 0: NaN with 0.5 gives 0.25, and minus infinity with
    // -0.5 gives -0.25. Clamping the infinity to -1 would give -0.75 instead.
    put<float>(b, std::numeric_limits<float>::quiet_NaN());
    put<float>(b, 0.5f);
    put<float>(b, 2.0f);
    put<float>(b, 2.0f);
    put<float>(b, -std::numeric_limits<float>::infinity());
    put<float>(b, -0.5f);
    cases.push_back({"f32 nan, clamp, inf", info(SampleKind::F32, 2, 4), b, {0.25f, 1.0f, -0.25f}});
  }
  {
    std::vector<std::uint8_t> b;
    put<double>(b, 0.75);
    put<double>(b, 1e300);  // infinite once narrowed
    cases.push_back({"f64 narrowed", info(SampleKind::F64, 1, 8), b, {0.75f, 0.0f}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading 9 shows that the converted samples are appended and that what the list held
    // before is kept.
    std::vector<float> out{9.0f};
    std::size_t frames = c.bytes.size() / c.format.frame_bytes;
    auto r = voice_audio::append_mono_f32(c.bytes.data(), c.bytes.size(), frames, c.format, out);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, frames);
    ASSERT_EQ(out.size(), c.expected.size() + 1);
    EXPECT_EQ(out[0], 9.0f);
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(out[i + 1], c.expected[i]) << i;
  }
}

TEST(AppendMonoF32, ShortBuffersAndSlotsFailAndAppendNothing) {
  std::vector<std::uint8_t> bytes(11, 0);
  std::vector<float> out;
  // Three stereo frames of 4 bytes need 12 bytes and there are 11. The two complete frames must
  // not be appended either.
  auto r = voice_audio::append_mono_f32(bytes.data(), 11, 3, info(SampleKind::I16, 2, 2), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "INPUT_PCM_BUFFER_TOO_SMALL=11 REQUIRED=12");
  EXPECT_TRUE(out.empty());

  FormatInfo huge = info(SampleKind::I16, 2, 2);
  // Half of the largest size times 4 bytes a frame does not fit in size_t, so it needs its own
  // error, before a wrapped product could be compared with the buffer size.
  r = voice_audio::append_mono_f32(bytes.data(), 11, std::numeric_limits<std::size_t>::max() / 2, huge, out);
  EXPECT_EQ(r.error().text(), "INPUT_PCM_SIZE_OVERFLOW");

  const std::pair<SampleKind, const char*> short_slots[] = {{SampleKind::I16, "I16_SAMPLE_TOO_SHORT"},
                                                            {SampleKind::I24, "I24_SAMPLE_TOO_SHORT"},
                                                            {SampleKind::I32, "I32_SAMPLE_TOO_SHORT"},
                                                            {SampleKind::F32, "F32_SAMPLE_TOO_SHORT"},
                                                            {SampleKind::F64, "F64_SAMPLE_TOO_SHORT"}};
  // One frame of one byte fits the buffer, so the size check passes and the sample width is what
  // fails. U8 is not listed because one byte is enough for it.
  for (auto [kind, code] : short_slots) {
    r = voice_audio::append_mono_f32(bytes.data(), 11, 1, info(kind, 1, 1), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), code);
  }
  EXPECT_TRUE(out.empty());
}

// A recording appends packet after packet to one list: the list must not be copied whole for each packet.
TEST(AppendMonoF32, AListThatKeepsGrowingIsReallocatedRarely) {
  std::vector<std::uint8_t> packet(480 * 2, 0);
  std::vector<float> out;
  int reallocations = 0;
  for (int i = 0; i < 10000; ++i) {
    const float* before = out.data();
    ASSERT_TRUE(voice_audio::append_mono_f32(packet.data(), packet.size(), 480, info(SampleKind::I16, 1, 2), out));
    // A changed data pointer means the whole list was moved. Growth by a constant factor needs a
    // few dozen moves at most for 10000 packets, while reserving the exact size each time could
    // need one per packet.
    if (out.data() != before) ++reallocations;
  }
  EXPECT_EQ(out.size(), 4800000u);
  EXPECT_LE(reallocations, 40);
}

struct WriteCase {
  SampleKind kind;
  double value;
  std::vector<std::uint8_t> bytes;
};

// Gives the lowest n bytes of v, lowest first: -32767 in two bytes is 0x8001 and becomes 01 80.
// The shift is done on the unsigned value so the two's complement bits come out for negatives.
std::vector<std::uint8_t> le(std::int64_t v, int n) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
  return b;
}

TEST(WriteSample, TableOfEncodings) {
  float half = 0.5f;
  std::vector<std::uint8_t> f32(4);
  std::memcpy(f32.data(), &half, 4);
  double d = -0.25;
  std::vector<std::uint8_t> f64(8);
  std::memcpy(f64.data(), &d, 8);
  // Full scale is the largest positive value, so -1.0 becomes -32767 and not -32768. 0.5 * 32767
  // is 16383.5 and rounds away from zero to 16384, likewise for -0.5. Values beyond 1 are clamped
  // first. U8 is 128 plus 127 times the value, so -1.0 gives 1.
  const WriteCase cases[] = {
      {SampleKind::I16, 1.0, le(32767, 2)},
      {SampleKind::I16, -1.0, le(-32767, 2)},
      {SampleKind::I16, 0.5, le(16384, 2)},
      {SampleKind::I16, 5.0, le(32767, 2)},
      {SampleKind::I16, -0.5, le(-16384, 2)},
      {SampleKind::U8, 0.0, {128}},
      {SampleKind::U8, -1.0, {1}},
      {SampleKind::U8, 1.0, {255}},
      {SampleKind::I24, 1.0, le(8388607, 3)},
      {SampleKind::I24, -1.0, le(-8388607, 3)},
      {SampleKind::I32, 1.0, le(2147483647, 4)},
      {SampleKind::I32, -2.0, le(-2147483647, 4)},
      {SampleKind::F32, 0.5, f32},
      {SampleKind::F64, -0.25, f64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.value));
    // Ten filler bytes leave at least one behind the widest sample of 8, which is checked for
    // being untouched.
    std::vector<std::uint8_t> slot(10, 0xEE);
    voice_audio::write_sample(slot.data(), c.kind, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(c.bytes.size())),
              c.bytes);
    EXPECT_EQ(slot[c.bytes.size()], 0xEE) << "wrote past the sample";
  }
}

TEST(SidetoneMonitor, KeepsTheNewest960AndMixesAtTheLevel) {
  sidetone::Monitor m;
  std::vector<float> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  // Each sample equals its index, so after 1000 are pushed the 960 newest must run from 40 to 999.
  m.push(samples, true);
  ASSERT_EQ(m.recent().size(), 960u);
  EXPECT_EQ(m.recent().front(), 40.0f);
  EXPECT_EQ(m.recent().back(), 999.0f);
  // Pushing with false empties the queue, even though samples are passed in.
  m.push(samples, false);
  EXPECT_TRUE(m.recent().empty());

  struct MixCase {
    const char* name;
    std::vector<float> queued;
    float sample;
    std::uint8_t level;
    bool muted;
    float expected;
    std::size_t left;
  };
  // mix takes one queued sample per call and adds level percent of it: 0.0 + 0.5 * 20 / 100 = 0.1
  // leaves one behind, and 0.9 + 1.0 * 0.3 = 1.2 is clamped to 1. At level 0 or when muted the
  // queue is emptied and the sample comes back as it was, even at 1.5.
  const MixCase cases[] = {
      {"empty queue at 30 gives the sample", {}, 0.4f, 30, false, 0.4f, 0},
      {"empty queue clamps", {}, 1.5f, 30, false, 1.0f, 0},
      {"level 0 empties and keeps the sample unclamped", {0.5f, 0.5f}, 1.5f, 0, false, 1.5f, 0},
      {"muted empties", {0.5f}, 0.2f, 30, true, 0.2f, 0},
      {"0.9 with 1.0 at 30 clamps to 1", {1.0f, 0.1f}, 0.9f, 30, false, 1.0f, 1},
      {"oldest first", {0.5f, -1.0f}, 0.0f, 20, false, 0.1f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidetone::Monitor mm;
    mm.push(c.queued, true);
    EXPECT_FLOAT_EQ(mm.mix(c.sample, c.level, c.muted), c.expected);
    EXPECT_EQ(mm.recent().size(), c.left);
  }
}

}  // namespace
