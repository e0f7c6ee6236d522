// System error numbers and their texts.
//
// The launcher reports three numbers of its own meaning: 11 (bad format), 29 (write fault) and
// 30 (read fault). Every other number is an errno value and reads as strerror says.
#pragma once

#include <string>

namespace platform {

constexpr int kErrorBadFormat = 11;
constexpr int kErrorWriteFault = 29;
constexpr int kErrorReadFault = 30;

std::string SystemErrorText(int code);

}  // namespace platform
