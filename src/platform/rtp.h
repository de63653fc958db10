#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The fixed RTP header (RFC 3550) and its payload, as the media tasks write and read them.
namespace platform::rtp {

struct Packet {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint8_t> payload;
};

// Version 2, no padding, no extension, no CSRC list: 12 header bytes, then the payload.
std::vector<std::uint8_t> serialize(const Packet& packet);

// Reads a packet as a peer may send it: CSRC list, header extension and padding are skipped.
// None when the bytes are not a version-2 RTP packet.
std::optional<Packet> parse(std::span<const std::uint8_t> bytes);

}  // namespace platform::rtp
