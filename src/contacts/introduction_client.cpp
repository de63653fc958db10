/*
 * Requests a signed introduction for the stored installation id and writes files only once the
 * reply has passed verification. The reply body is first made valid UTF-8, and that one string is
 * then parsed, written to disk and encoded as the QR code, so the files carry exactly the text
 * that was checked. Each step returns its error at once, so a later step runs only when the ones
 * before it succeeded. No state is kept between calls.
 */
#include "contacts/introduction_client.h"

#include <utility>

#include "core/json.h"
#include "core/local_settings.h"
#include "core/service_settings.h"
#include "core/signed_request.h"
#include "core/unicode.h"
#include "platform/fs.h"
#include "platform/https_client.h"
#include "platform/plain_id.h"

namespace introduction_client {

using platform::Error;
using platform::Result;

// Well-formed input comes out byte for byte the same. The bytes 61 FF 62 become 61 EF BF BD 62, so
// the result can be longer than the input.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // An ill-formed sequence's maximal subpart reads as one U+FFFD.
    const unicode::Utf8Step step = unicode::decode_utf8(bytes, i);
    if (step.valid) out.append(bytes.substr(i, step.length));
    else unicode::append_utf8(out, 0xFFFD);
    i += step.length;
  }
  return out;
}

Result<std::uint64_t> unix_now() { return signed_request::unix_now(); }

platform::Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return platform::fs::write_new_file(path, bytes);
}

Result<std::filesystem::path> outbound_directory() {
  auto data = local_settings::data_directory();
  if (!data) return data.error();
  return *data / "Introductions" / "Outbound";
}

// Positions shift by 4 and the view box grows by 8, which leaves the quiet zone on both sides. For
// a 21-module code the box is 29 units wide, and a dark module at column 0, row 2 adds
// "M4,6h1v1h-1z", a closed unit square.
std::string qr_svg(const qr_code::Matrix& matrix) {
  const std::string side = std::to_string(matrix.size + 8);
  std::string path;
  for (int row = 0; row < matrix.size; ++row)
    for (int column = 0; column < matrix.size; ++column)
      if (matrix.dark(column, row)) {
        path += 'M';
        path += std::to_string(column + 4);
        path += ',';
        path += std::to_string(row + 4);
        path += "h1v1h-1z";
      }
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
         "\" width=\"768\" height=\"768\" shape-rendering=\"crispEdges\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<path d=\"" + path + "\" fill=\"black\"/>\n";
  svg += "</svg>\n";
  return svg;
}

Result<PersistedIntroduction> persist_verified_introduction(std::string_view reply,
                                                            zel_introduction::ZelAuthorizedIntroduction introduction) {
  const std::string& id = introduction.introduction.introduction_id;
  // The id comes from the reply and becomes a file name, so it is checked before a path is built
  // or a folder created. `id` refers into `introduction`, which is why that is moved only in the
  // return, after both paths exist.
  if (!platform::is_plain_id(id)) return Error::other("INTRODUCTION_ID_NOT_FILENAME_SAFE");
  auto dir = outbound_directory();
  if (!dir) return dir.error();
  if (auto s = platform::fs::create_directories(*dir); !s) return s.error();

  std::filesystem::path json_path = *dir / (id + ".json");
  // An id that is already stored stops here, before a QR code is made.
  if (auto s = write_new_file(json_path, reply); !s) return s.error();

  auto code = qr_code::encode(reply);
  if (!code) return Error::other("INTRODUCTION_QR_PAYLOAD_TOO_LARGE");
  std::filesystem::path qr_path = *dir / (id + ".svg");
  if (auto s = write_new_file(qr_path, qr_svg(*code)); !s) return s.error();

  return PersistedIntroduction{std::move(introduction), std::move(json_path), std::move(qr_path)};
}

Result<PersistedIntroduction> request_secure_introduction() {
  auto seat = local_settings::load_installation_id();
  if (!seat) return seat.error();

  // Unlike the signed requests' client: redirects followed (at most 10) and no time-out. The body names this
  // installation, so no redirect may take it off HTTPS.
  platform::HttpsSettings settings;
  settings.follow_redirects = true;
  settings.max_redirects = 10;
  settings.https_only = true;
  auto client = platform::HttpsClient::create(service_settings::with_trust(settings));
  if (!client) return client.error();

  platform::HttpsRequest request;
  request.method = "POST";
  request.url = service_settings::service_origin() + std::string(kCreatePath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::compact(json::Value{{"installation_id", *seat}});
  const Error too_large = Error::other(std::string(kReplyTooLarge));
  auto response = client->send(request, platform::BodyLimit{kMaxReplyBytes, too_large, too_large});
  if (!response) return response.error();

  // Converted before the status is tested because the error quotes it: status 404 with the body
  // "no seat\n" gives "INTRODUCTION_HTTP_ERROR:404:no seat".
  std::string text = utf8_lossy(response->body);
  if (response->status < 200 || response->status > 299)
    return Error::other("INTRODUCTION_HTTP_ERROR:" + std::to_string(response->status) + ":" +
                        std::string(unicode::trim(text)));

  auto introduction = zel_introduction::read(text);
  if (!introduction) return introduction.error();
  auto key = introduction_public_key();
  if (!key) return key.error();
  // Read after the exchange, which may take any length of time, so the introduction is judged by
  // the time at which it is used.
  auto now = unix_now();
  if (!now) return now.error();
  // A value here means failure, the reverse of the Result checks above.
  if (auto e = zel_introduction::verify_zel_authorized_introduction(*introduction, *seat, *now, *key))
    return Error::other("INTRODUCTION_VERIFY_FAILED:" + zel_introduction::text(*e));

  return persist_verified_introduction(text, std::move(introduction).value());
}

}  // namespace introduction_client
