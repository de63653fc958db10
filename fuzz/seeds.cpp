// Writes the seed inputs of every fuzz target, one folder per target, from the examples the tests use:
//   fuzz_seeds OUT_DIR
// Binary seeds (signed introductions, RTP with Opus, JPEG, QR images, camera frames) are made here rather than
// kept as files, so they stay valid as the formats and the test helpers change.
#include <opus.h>
#include <sodium.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "contacts/invitation_text.h"
#include "contacts/zel_introduction.h"
#include "core/json.h"
#include "core/unicode.h"
#include "core/update_release.h"
#include "fuzz_support.h"
#include "invitation_support.h"
#include "platform/base64.h"
#include "platform/rtp.h"
#include "qr_frames.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Must be set before the first call to seed(); main does so from its argument.
fs::path out_dir;
int written = 0;

// Writes one file at out_dir/target/name, creating the folder on demand. A file already there is
// replaced, so a rerun into the same folder refreshes the seeds, while files whose names are no
// longer produced stay behind.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  const fs::path dir = out_dir / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ++written;
}

// The view carries its own length, so zero bytes inside a binary seed do not cut it short.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  seed(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The position in the list becomes the file name, so an example inserted in the middle renames
// those after it; add new ones at the end to keep names stable.
void seeds(const std::string& target, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) seed(target, "example-" + std::to_string(i), texts[i]);
}

const std::string kOwn(fuzz_support::kOwnSeat);

// Mixes well-formed documents with ones at or past a limit: 18446744073709551615 is the largest
// unsigned 64-bit value, -9223372036854775808 the smallest signed one, and 1e400 exceeds the range
// of a double. Others repeat a key, carry text after the document, hold a lone surrogate escape,
// put 0xC3 before a byte that cannot continue it, or nest 128 arrays.
void json_reader() {
  seeds("json_reader",
        {R"( {"extra":{"deep":[1,2,{"x":null}]},"owner":"install-a","items":[{"name":"A1","level":-7}],)"
         R"("created":18446744073709551615,"offset":-128,"on":true,"ratio":0.25,"counts":{"a":1},"extra":{}} )",
         R"(["me", 1, 2, false, 1e-3, [["C", null]], {"b":4294967295}, [1,"x",{"y":null}]])",
         R"({"x":1,"x":2,"level":3,"on":true})", R"({"owner":"a","owner":"b","rows":[],"schema":1})",
         "{\"owner\":\"a\",\n\"rows\":[],\"schema\":1} x", R"({"owner":"a","rows":[],"schema":1.5})",
         R"(["\u00e9\ud83d\ude00\/\n", "\udc00"])", R"({"u":18446744073709551615,"i":-9223372036854775808,"f":0.25,"e":1e-400,"z":-0})",
         "1e400", R"({"owner":"\q"})", "{\"owner\":\"\xC3\x28\"}", R"({"owner":01})", R"({owner:1})",
         std::string(128, '[') + std::string(128, ']'), R"([true,false,null,"",{},[]])"});
}

// Builds an introduction signed with the test issuer's key, issued a minute before kNow and
// expiring an hour after it. It relies on main having called sodium_init first.
zel_introduction::ZelAuthorizedIntroduction introduction_of(const std::string& seat, const std::string& id) {
  zel_introduction::ZelAuthorizedIntroduction doc;
  doc.introduction.schema = "secure-tollvane-introduction-v1";
  doc.introduction.introduction_id = id;
  doc.introduction.from_seat_id = seat;
  doc.introduction.purpose = "establish-contact";
  doc.introduction.issued_at_unix = fuzz_support::kNow - 60;
  doc.introduction.expires_at_unix = fuzz_support::kNow + 3600;
  doc.introduction.nonce = "n-93a7f0";
  doc.zel_issuer_id = "tollvane-issuer";
  doc.seat_entitlement_id = "entitlement-" + seat;
  // The signature is made over the bytes this returns, so the fields above have to be filled in
  // before it; signature_b64 is set last.
  const auto payload = zel_introduction::signing_payload(doc);
  std::string signature(crypto_sign_BYTES, '\0');
  // The null pointer declines the signature length, which is not needed because a detached
  // signature takes crypto_sign_BYTES, the size the string was given.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                       fuzz_support::issuer().secret.data());
  doc.signature_b64 = platform::base64::encode(signature);
  return doc;
}

// invitation() takes element 0 as its valid document, so the plain one for the own seat has to
// stay first.
std::vector<std::string> introductions() {
  const auto own = introduction_of(kOwn, "intro-1");
  json::OrderedValue extra = json::encode(introduction_of("install-someone-else", "intro-2"));
  // The literal is split before "e" because e is a hex digit: written together, \x9Fe would be
  // read as one escape.
  extra["note"] = "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93";
  auto expired = introduction_of(kOwn, "intro-3");
  expired.introduction.expires_at_unix = fuzz_support::kNow - 1;
  return {json::compact(json::encode(own)), "\r\n  " + json::pretty(extra) + "\r\n\n",
          json::compact(json::encode(expired)), invitation_test::kIntroduction};
}

void introduction() { seeds("introduction", introductions()); }

// The first byte picks the status from the target's list: 0 is 200, 5 is 302, 8 is 404.
std::string with_status(char index, const std::string& body) { return std::string(1, index) + body; }

// Pairs status bytes with bodies. The poll reply holds one complete call, one without caller or
// recipient, and one with a numeric id and no state, so the target meets both full and partial
// entries.
void signed_reply() {
  // A description is itself JSON kept as text inside the reply, so it is escaped a second time
  // when the poll is written, and the target parses it separately from the body.
  const std::string offer = R"({"sdp":"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n","type":"offer"})";
  json::Value poll = {
      {"calls",
       {{{"id", "c1"}, {"state", "ringing"}, {"caller", "p1"}, {"recipient", kOwn}, {"offer", offer},
         {"answer", nullptr}, {"reason", ""}},
        {{"id", "c2"}, {"state", "connecting"}, {"offer", offer}, {"answer", offer}, {"reason", ""}},
        {{"id", 5}, {"offer", "{\"sdp\":\"v=0\"}"}}}},
      {"contacts", {{{"peer", "p1"}, {"name", "Ann"}}, {{"peer", "install-AZ_az09"}, {"name", "Bo"}}}}};
  seeds("signed_reply", {with_status(0, json::compact(poll)), with_status(0, R"({"call_id":"c1"})"),
                         with_status(8, R"({"error":"pair_code_invalid"})"), with_status(8, R"({"error":5})"),
                         with_status(5, R"({"error":"moved"})"), with_status(0, "")});
}

// Covers a contact list, an accepted pairing, an expired and an inactive one, and two misshapen
// replies: an empty name and a peer that is a number.
void pairing_reply() {
  seeds("pairing_reply",
        {R"({"contacts":[{"invitation_ids":["inv-1"],"name":"Ann","peer":"p1"},{"name":"Bo","peer":"p2"}]})",
         R"({"accepted":true,"expired":false,"inactive":false,"peer":"p-ann","invitation_id":"inv-1","code":"code-1"})",
         R"({"accepted":false,"expired":true})", R"({"accepted":false,"inactive":true,"peer":"","contacts":[]})",
         R"({"contacts":[{"name":"","peer":"p1"}]})", R"({"accepted":true,"peer":5})"});
}

// Puts the byte order mark first, then two bytes for each code unit. U+00FC becomes FC 00 in
// little-endian order and 00 FC in big-endian order.
std::string utf16(const std::string& text, bool little) {
  std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (char16_t u : unicode::to_utf16(text)) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

// The same invitation in the forms a mail program or editor may give it: plain, with a UTF-8 byte
// order mark, indented and wrapped, and as UTF-16 in both byte orders. The last one encodes the
// fixed test introduction instead.
void invitation() {
  const std::string text = *invitation_text::encode(introductions()[0]);
  std::string wrapped(invitation_text::kPrefix);
  const std::string body = text.substr(invitation_text::kPrefix.size());
  // Wraps only the part after the prefix, which stays in one piece. A body of 200 characters gives
  // lines of 76, 76 and 48.
  for (std::size_t i = 0; i < body.size(); i += 76) wrapped += body.substr(i, 76) + "\r\n";
  seeds("invitation", {text, "\xEF\xBB\xBF" + text + "\n", "  " + wrapped, utf16(text, true), utf16(text, false),
                       std::string(invitation_text::kPrefix) + platform::base64::encode(invitation_test::kIntroduction)});
}

void release_feed() {
  // The digest keeps its 64 hex characters: sixteen of the a's are replaced by sixteen other
  // digits, leaving 48.
  auto feed = [](const std::string& version) {
    return json::compact(json::Value{
        {"schema", 1},
        {"channel", "beta"},
        {"releases",
         {{"windows-x86_64",
           {{"version", version},
            {"url", update_release::installer_url("127.0.0.1:8443", version)},
            {"sha256", std::string(64, 'a').replace(0, 16, "0123456789abcdef")}}}}}});
  };
  // Four feeds that differ only in the version, one of them with a leading zero, and two bare
  // version texts that are not feeds.
  seeds("release_feed", {feed("0.6.9"), feed("0.6.8"), feed("1.0.0"), feed("0.06.8"), "0.6.8", "99999.99999.99999"});
}

// The malformed text holds a broken two-byte sequence, an encoded surrogate (U+D800) and a value
// just past U+10FFFF. Others test U+0130, whose lower case differs in length, and the wide spaces
// U+2003 and U+3000. The last needs its explicit length of 4, as the zero byte would otherwise end
// it after "a".
void unicode_texts() {
  seeds("unicode", {"plain ascii", "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80", "\xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80",
                    "\xC4\xB0stanbul \xE2\x80\x83 ", "\xE3\x80\x80 {\"error\": \"boom\"}\r\n\t", std::string("a\0b\x7f", 4)});
}

// Encodes one 20 ms mono frame, 960 samples at 48000 Hz, of a sine at half amplitude. At 440 Hz
// that is 8.8 periods.
Bytes opus_frame(double frequency) {
  int err = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<float> pcm(960);
  for (int i = 0; i < 960; ++i) pcm[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * frequency * i / 48000.0));
  Bytes out(4000);
  const int n = opus_encode_float(encoder, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
  opus_encoder_destroy(encoder);
  // Cuts the buffer to the bytes the encoder wrote; a negative result is an error code and gives
  // an empty frame.
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Packets, each preceded by its length in two bytes (little-endian), as the target reads them.
Bytes datagrams(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    // A packet of 300 bytes gets the prefix 2C 01. The target reduces the length modulo 1500, so a
    // packet must stay below 1500 bytes to be read back whole.
    out.push_back(static_cast<std::uint8_t>(p.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The fixed SSRC makes packets from separate calls look like one stream.
Bytes packet(std::uint16_t sequence, Bytes payload) {
  platform::rtp::Packet p;
  p.payload_type = 111;
  p.sequence_number = sequence;
  // Advances by one 20 ms frame per sequence number, so a gap in the numbers is an equal gap in
  // time: packet 1 is at 960 and packet 4 at 3840.
  p.timestamp = sequence * 960u;
  p.ssrc = 0x13572468;
  p.payload = std::move(payload);
  return platform::rtp::serialize(p);
}

void rtp_receive() {
  const Bytes tone = opus_frame(440);
  // In order; a gap, a late and a duplicate packet; an empty payload; then the same packet with a CSRC, a header
  // extension and padding.
  seed("rtp_receive", "in-order", datagrams({packet(1, tone), packet(2, tone), packet(3, tone)}));
  // Going from 1 to 4 leaves 2 and 3 missing; 3 then arrives late, while 2 does not come at all.
  seed("rtp_receive", "gap-late-duplicate",
       datagrams({packet(1, tone), packet(4, tone), packet(3, tone), packet(4, tone), packet(5, {})}));
  Bytes extended = packet(7, tone);
  extended[0] = 0xB1;  // version 2, padding, extension, one CSRC
  // Goes in right after the 12-byte fixed header: four bytes of CSRC, the extension's profile BE
  // DE, its length of one 32-bit word, and that word. The order is set by RTP.
  extended.insert(extended.begin() + 12, {0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4});
  // The last padding byte gives the padding's length including itself, hence 3 for three bytes.
  extended.insert(extended.end(), {0, 0, 3});
  // The second datagram is two bytes long, shorter than the fixed header.
  seed("rtp_receive", "csrc-extension-padding", datagrams({extended, Bytes{0x80, 0x6f}}));
}

void pictures() {
  using namespace qr_frames;
  const int w = 48, h = 40;
  const auto mask = code_mask("hello", w, h);
  const auto rgb = rgb_pixels(mask);
  seed("jpeg", "colour", jpeg_of(rgb, w, h));
  Bytes grey;
  for (bool d : mask) grey.push_back(grey_of(d));
  seed("jpeg", "grey", jpeg_of(grey, w, h, 1, 75));

  // QR images: two bytes of width, then the rows.
  const auto code = code_mask("{\"v\":1}", 58, 58);
  Bytes image = {58, 0};
  for (bool d : code) image.push_back(grey_of(d));
  seed("qr", "code", image);
  Bytes blank = {16, 0};
  // The two width bytes stay and 256 pixels of one shade follow, a 16 by 16 image without a code.
  blank.resize(2 + 16 * 16, 220);
  seed("qr", "blank", blank);

  // Camera frames: format index (0 MJPEG, 1 YUYV, 2 NV12, 3 grey, 4 RGB, 5 BGR), width, height, stride.
  const int fw = 24, fh = 16;
  const auto small = code_mask("x", fw, fh);
  const std::pair<int, PixelFormat> formats[] = {{1, PixelFormat::Yuyv}, {2, PixelFormat::Nv12}, {3, PixelFormat::Grey},
                                                 {4, PixelFormat::Rgb24}, {5, PixelFormat::Bgr24}};
  // Seven bytes: the index, then width, height and stride with the low byte first. The high bytes
  // of width and height are fixed at zero, so both must stay below 256; a stride of 300 is written
  // as 2C 01.
  auto header = [](int index, int width, int height, int stride) {
    return Bytes{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(width), 0, static_cast<std::uint8_t>(height),
                 0, static_cast<std::uint8_t>(stride & 0xFF), static_cast<std::uint8_t>(stride >> 8)};
  };
  for (const auto& [index, format] : formats) {
    const auto frame = frame_of(format, small, 2, fw, fh);
    Bytes bytes = header(index, fw, fh, frame.stride);
    bytes.insert(bytes.end(), frame.bytes.begin(), frame.bytes.end());
    seed("camera_frame", std::string(platform::camera::pixel_format_name(format)), bytes);
  }
  // The stride is 0 because the compressed picture that follows has no rows of fixed length.
  Bytes mjpeg = header(0, fw, fh, 0);
  const auto jpeg = jpeg_of(rgb_pixels(small), fw, fh);
  mjpeg.insert(mjpeg.end(), jpeg.begin(), jpeg.end());
  seed("camera_frame", "MJPEG", mjpeg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  // A negative result is failure; 1 means the library was already initialised. This has to come
  // before introduction() and invitation(), which sign.
  if (sodium_init() < 0) return 1;
  out_dir = argv[1];
  json_reader();
  introduction();
  signed_reply();
  pairing_reply();
  invitation();
  release_feed();
  unicode_texts();
  rtp_receive();
  pictures();
  std::printf("fuzz_seeds: %d seeds in %s\n", written, out_dir.c_str());
  return 0;
}
