#pragma once

#include <optional>
#include <string_view>
#include <vector>

// QR encoding of an introduction's text: one segment mode for the whole text, error-correction level Medium
// raised while the data still fits the same version, the smallest version from 1 to 40, the lowest-penalty
// mask.
namespace qr_code {

// The module matrix, row by row from the top; true is a dark module.
struct Matrix {
  int size = 0;
  std::vector<bool> modules;

  bool dark(int column, int row) const { return modules[static_cast<std::size_t>(row * size + column)]; }
};

// Empty when the text does not fit into version 40.
std::optional<Matrix> encode(std::string_view text);

}  // namespace qr_code
