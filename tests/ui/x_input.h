#pragma once

// Runs the x_input tool (x_input.cpp) of the target's TOLLVANE_X_INPUT_EXE: input that xdotool cannot give.

#include <string>
#include <vector>

#include "support/subprocess.h"

namespace ui_test {

// Its exit status: 0 when the input was taken.
inline int x_input(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TOLLVANE_X_INPUT_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv).status;
}

}  // namespace ui_test
