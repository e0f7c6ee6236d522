// Names sent by the patch server become paths under the game folder, "Resource/", "HackShield"
// and "Redist". A name is accepted only as a plain relative path that stays below the folder it
// is joined to.
//
// Contract: pure, thread-safe.
#pragma once

#include <string_view>

namespace apply {

// False for an empty name, an absolute name, a name holding a backslash or a NUL byte, a name
// with a ".." component, and a name whose last component is empty ("a/").
bool IsSafeRelativeName(std::string_view name);

}  // namespace apply
