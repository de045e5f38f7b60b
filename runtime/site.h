// Preparing a site's folders for a line (the chat directory with the pool's
// inboxes, the line's working directory) and a line's mail for a new call.
// LoadSiteConfig is in session.h.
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

// Deletes what an earlier call on line left waiting in the chat directory:
// the regular files in its inbox LINE<line> and its request CHATREQ.<line>,
// so that nothing meant for an earlier caller reaches the next one. Nothing
// else is touched. Returns false with a message in error when a file could
// not be deleted (the rest are deleted all the same).
bool ClearLineMail(const SiteConfig& site, int16_t line, std::string& error);

// Splits "host:port" (or "[v6]:port") for getaddrinfo; false when it isn't.
bool SplitListenAddress(const std::string& address, std::string& host, std::string& port);
// True for a listen address HOST:PORT with a port of 1 to 65535 (0 too when
// anyPort: the system then picks a free one). Else why says what is wrong.
bool ValidListenAddress(const std::string& address, bool anyPort, std::string& why);

} // namespace runtime
