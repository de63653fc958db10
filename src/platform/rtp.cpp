/*
 * Converts between a packet structure and RTP wire bytes in network byte order. Writing emits the
 * plain 12-byte header and the payload; reading narrows a begin/end window past the optional parts
 * and checks it before each further access.
 */
#include "platform/rtp.h"

namespace platform::rtp {

std::vector<std::uint8_t> serialize(const Packet& p) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + p.payload.size());
  out.push_back(0x80);
  out.push_back(static_cast<std::uint8_t>((p.marker ? 0x80 : 0x00) | (p.payload_type & 0x7f)));
  out.push_back(static_cast<std::uint8_t>(p.sequence_number >> 8));
  out.push_back(static_cast<std::uint8_t>(p.sequence_number));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(p.timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(p.ssrc >> shift));
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

std::optional<Packet> parse(std::span<const std::uint8_t> d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  const bool padding = (d[0] & 0x20) != 0;
  const bool extension = (d[0] & 0x10) != 0;
  const std::size_t csrc_count = d[0] & 0x0f;
  // Two CSRC entries, for example, put the payload at 12 + 4 * 2 = 20.
  std::size_t begin = 12 + 4 * csrc_count;
  std::size_t end = d.size();
  if (begin > end) return std::nullopt;
  if (extension) {
    if (begin + 4 > end) return std::nullopt;
    // The length counts 32-bit words after the extension's own 4-byte header: 3 words move begin
    // by 4 + 12 = 16.
    const std::size_t words = (std::size_t{d[begin + 2]} << 8) | d[begin + 3];
    begin += 4 + 4 * words;
    if (begin > end) return std::nullopt;
  }
  if (padding) {
    // The last byte counts the padding, itself included, so 0 is malformed; more than the window
    // holds would put end before begin.
    const std::size_t pad = d[end - 1];
    if (pad == 0 || pad > end - begin) return std::nullopt;
    end -= pad;
  }
  Packet p;
  p.marker = (d[1] & 0x80) != 0;
  p.payload_type = d[1] & 0x7f;
  p.sequence_number = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  p.timestamp = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  p.ssrc = (std::uint32_t{d[8]} << 24) | (std::uint32_t{d[9]} << 16) | (std::uint32_t{d[10]} << 8) | d[11];
  p.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(begin), d.begin() + static_cast<std::ptrdiff_t>(end));
  return p;
}

}  // namespace platform::rtp
