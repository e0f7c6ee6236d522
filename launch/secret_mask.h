// Masking of the secret switch values in a logged copy of the game client's command line.
//
// MaskSecrets takes the whole composed command line (program and arguments). It splits it into
// arguments the way the client receives them (platform::SplitCommandLine: blanks and tabs
// separate, double-quoted runs keep their blanks) and masks every argument that is a " /password:"
// or " /otp:" switch (names compared without regard to letter case, wherever the argument stands:
// first, after a blank, after a tab, quoted or not): everything after the switch's ":" up to the
// end of that argument becomes "********". A switch name that starts after a blank or tab inside a
// quoted argument is masked the same way, since a client may read its line as one text. The
// client's own command line keeps the values; only copies meant for the log pass through here.
// Pure; thread-safe.
#pragma once

#include <string>

namespace launch {

inline constexpr const char* kSecretMask = "********";
inline constexpr const char* kSecretSwitches[] = {"/password:", "/otp:"};

std::string MaskSecrets(const std::string& commandLine);

}  // namespace launch
