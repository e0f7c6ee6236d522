// Masking of the secret switch values in a logged copy of the game client's command line.
//
// MaskSecrets replaces the value of every " /password:" and " /otp:" switch (names found without
// regard to letter case) up to the next blank by "********". The client's own command line keeps
// them; only copies meant for the log pass through here. Pure; thread-safe.
#pragma once

#include <string>

inline constexpr const char* kSecretMask = "********";
inline constexpr const char* kSecretSwitches[] = {" /password:", " /otp:"};

std::string MaskSecrets(const std::string& commandLine);
