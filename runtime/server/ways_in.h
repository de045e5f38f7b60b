// The table of every way in this kabhost has: the server listens on each one
// the site turns on, and the site check looks at each one's listen setting.
// It names every way in's own functions, so it sits above them all.
#pragma once

#include <vector>

#include "runtime/session/way_in.h"

namespace runtime {

// Every way in, telnet first.
const std::vector<WayInEntry>& WaysIn();

} // namespace runtime
