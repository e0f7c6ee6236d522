// Names sent by the patch server become paths under the game folder, "Resource/", "HackShield"
// and "Redist". A name is accepted only as a plain relative path that stays below the folder it
// is joined to.
//
// Contract: pure, thread-safe.
#pragma once

#include <string_view>

namespace apply {

// False for an empty name, an absolute name, a name holding a backslash, a colon or a NUL byte,
// a name with a ".." component or a component Windows takes for a device ("con.dll",
// "Resource/lpt1.mp3"), and a name whose last component is empty ("a/"). The same on every
// system: the names are those of the players' installations.
bool IsSafeRelativeName(std::string_view name);

}  // namespace apply
