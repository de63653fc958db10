#include "contacts/qr_code.h"

#include <cstdint>
#include <string>

#include <qrcodegen.hpp>

namespace qr_code {

std::optional<Matrix> encode(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    std::vector<QrSegment> segments;
    if (text.find('\0') == std::string_view::npos) {
      // Numeric, alphanumeric or byte mode for the whole text, whichever fits every character.
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      // The C-string interface would stop at the zero byte.
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION,
                                         -1, true);
    Matrix matrix;
    matrix.size = code.getSize();
    matrix.modules.reserve(static_cast<std::size_t>(matrix.size * matrix.size));
    for (int row = 0; row < matrix.size; ++row)
      for (int column = 0; column < matrix.size; ++column) matrix.modules.push_back(code.getModule(column, row));
    return matrix;
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

}  // namespace qr_code
