#include "contacts/introduction_client.h"

#include <utility>

#include "core/json.h"
#include "core/local_settings.h"
#include "core/service_settings.h"
#include "core/signed_request.h"
#include "core/unicode.h"
#include "platform/fs.h"
#include "platform/https_client.h"

namespace introduction_client {

using platform::Error;
using platform::Result;

namespace {

bool filename_safe(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The continuation bytes a lead byte needs, and the range its first continuation byte must lie in.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    }
    std::size_t j = i + 1;
    int have = 0;
    while (have < need && j < n) {
      auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++have, ++j;
    }
    if (need > 0 && have == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      unicode::append_utf8(out, 0xFFFD);
    }
    i = j;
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
  if (!filename_safe(id)) return Error::other("INTRODUCTION_ID_NOT_FILENAME_SAFE");
  auto dir = outbound_directory();
  if (!dir) return dir.error();
  if (auto s = platform::fs::create_directories(*dir); !s) return s.error();

  std::filesystem::path json_path = *dir / (id + ".json");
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

  std::string text = utf8_lossy(response->body);
  if (response->status < 200 || response->status > 299)
    return Error::other("INTRODUCTION_HTTP_ERROR:" + std::to_string(response->status) + ":" +
                        std::string(unicode::trim(text)));

  auto introduction = zel_introduction::read(text);
  if (!introduction) return introduction.error();
  auto key = introduction_public_key();
  if (!key) return key.error();
  auto now = unix_now();
  if (!now) return now.error();
  if (auto e = zel_introduction::verify_zel_authorized_introduction(*introduction, *seat, *now, *key))
    return Error::other("INTRODUCTION_VERIFY_FAILED:" + zel_introduction::text(*e));

  return persist_verified_introduction(text, std::move(introduction).value());
}

}  // namespace introduction_client
