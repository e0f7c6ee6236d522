// Log lines of the server programs: "YYYY-MM-DD hh:mm:ss <program>: <text>" on stderr.
//
// Thread-safe (one lock around each line); never throws. Callers pass texts that carry no
// outside bytes unprinted (see PrintableExcerpt).
#pragma once

#include <string_view>

namespace server {

void SetLogProgram(std::string_view program);
void LogLine(std::string_view text);

}  // namespace server
