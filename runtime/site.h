// Preparing a site's folders for a line (the chat directory with the pool's
// inboxes, the line's working directory). LoadSiteConfig is in session.h.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/session.h"

namespace runtime {

// Creates the chat directory and the LINE n inboxes of the pool when missing,
// and the line's working directory WORKDIR/LINE<line>, returned in workDir.
// Returns false with a message in error.
bool PrepareSiteFolders(const SiteConfig& site, int16_t line, std::string& workDir,
                        std::string& error);

} // namespace runtime
