#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera.h"
#include "platform/result.h"

// Finds QR codes in greyscale images and decodes them to their raw bytes, without any character-set
// conversion: what was encoded is what comes back.
namespace platform::qr {

// One code found in an image; no payload when it was found but did not decode.
struct Code {
  std::optional<std::string> payload;
};

class Detector {
 public:
  Detector();
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The codes found, in the reader's order.
  Result<std::vector<Code>> detect(const camera::GreyImage& image) const;

 private:
  struct Settings;
  std::unique_ptr<Settings> settings_;
};

}  // namespace platform::qr
