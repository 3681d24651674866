#pragma once
// Diagnostic lines for developers: standard error, only with VELUMO_DEBUG=1.
// Standard output belongs to the program's own output (the event lines of
// serve, --json), so nothing diagnostic ever goes there.
#include <string>

namespace velumo {

bool debugOutputEnabled();
void debugOutput(const std::string& line);
// printf-like; trailing blanks and line ends are dropped, so a trace that
// is written in parts still ends up as one line each part.
void debugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velumo
