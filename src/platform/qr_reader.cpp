#include "platform/qr_reader.h"

#include <exception>

#include <ZXing/ReadBarcode.h>

namespace platform::qr {

struct Detector::Settings {
  ZXing::DecodeHints hints;
};

Detector::Detector() : settings_(std::make_unique<Settings>()) {
  auto& hints = settings_->hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  // Codes that are found but fail to decode are listed too, so the caller sees them in order.
  hints.setReturnErrors(true);
}

Detector::~Detector() = default;

Result<std::vector<Code>> Detector::detect(const camera::GreyImage& image) const {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    return Error::other("QR_IMAGE_SIZE_INVALID");
  try {
    ZXing::ImageView view(image.pixels.data(), image.width, image.height, ZXing::ImageFormat::Lum);
    std::vector<Code> codes;
    for (const auto& result : ZXing::ReadBarcodes(view, settings_->hints)) {
      Code code;
      // bytes(), not text(): the text is the bytes after a guessed character-set conversion.
      if (result.isValid()) {
        const auto& bytes = result.bytes();
        code.payload = std::string(bytes.begin(), bytes.end());
      }
      codes.push_back(std::move(code));
    }
    return codes;
  } catch (const std::exception& e) {
    return Error::other(std::string("QR_DETECTOR_FAILED:") + e.what());
  }
}

}  // namespace platform::qr
