// Preparing a site's folders for a line (the chat directory with the pool's
// inboxes, the line's working directory) and a line's mail for a new call.
// Reading kabhost.ini is in site_config.h.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/config/site_config.h"

namespace runtime {

// Writes a file that only its owner may read (mode 0600) whole: under
// path.new first, synced to disk, then renamed over path, so a crash leaves
// the old file or the new one, never half of it. False with why (the path and
// the system's reason); the temporary is removed.
bool WriteSecretFile(const std::string& path, const std::string& text, std::string& why);
// The same with the file's mode given (whatever the umask), such as
// kPrivateFileMode for a file of the site's group.
bool WriteWholeFile(const std::string& path, const std::string& text, unsigned mode,
                    std::string& why);

// Adds the bridge settings' mistakes to problems: a bridge (IRC_SERVER)
// needs IRC_CHANNEL and IRC_LINE, and a SASL password file that only its
// owner may read (mode 0600 or stricter). ParseSiteConfig runs it.
void CheckBridgeSettings(const SiteConfig& site, SiteProblems& problems);
// Why the bridge's line can't be IRC_LINE with the site's pool (it lies in
// the pool), or "". The site check and kabhost bridge ask it once the
// command line has had its say on the pool.
std::string BridgeLineProblem(const SiteConfig& site);
// The SASL password file's Linux path ("" when none is set).
std::string BridgePasswordPath(const SiteConfig& site);

// Makes the folder path (not its parents) for the site's group: mode 2770
// whatever the umask. Returns mkdir's result (errno kept on failure).
int MakeSharedFolder(const std::string& path);

// Creates the chat directory and the LINE n inboxes of the pool and of line
// when missing, and the line's working directory WORKDIR/LINE<line>,
// returned in workDir.
// Returns false with a message in error.
bool PrepareSiteFolders(const SiteConfig& site, int16_t line, std::string& workDir,
                        std::string& error);

// Deletes what an earlier call on line left waiting in the chat directory:
// the regular files in its inbox LINE<line> and its request CHATREQ.<line>,
// so that nothing meant for an earlier caller reaches the next one. Nothing
// else is touched. Returns false with a message in error when a file could
// not be deleted (the rest are deleted all the same).
bool ClearLineMail(const SiteConfig& site, int16_t line, std::string& error);
// The same, but the request only when request is true: a door shows the
// request that waits for its line before the chat.
bool ClearLineMessages(const SiteConfig& site, int16_t line, bool request, std::string& error);

// The start of every staging temporary's name (the file a write goes to
// before it is renamed into place) written by process pid on line of this
// machine: ".kab-LINE-PID-MACHINE-". The name says whose it is, so that the
// clean-up after a dead line never touches another line's or another
// machine's write in progress in a shared chat directory.
std::string StagingPrefix(int line, long pid);

// Removes what a dead process of line left behind: its staging temporaries
// in the chat directory and in its working folder workDir (from any process
// of the line on this machine but the calling one), and the window spool
// files _INPUT_.nnn and _OUTPUT_.nnn in workDir. Nothing of other lines or
// machines is touched. Returns false with a message in error when a file
// could not be deleted (the rest are deleted all the same).
bool RemoveLineLeftovers(const SiteConfig& site, int16_t line, const std::string& workDir,
                         std::string& error);

// Splits "host:port" (or "[v6]:port") for getaddrinfo; false when it isn't.
bool SplitListenAddress(const std::string& address, std::string& host, std::string& port);
// Resolves a listen address for a passive stream socket. Returns the list
// (the caller frees it with freeaddrinfo), or nullptr with error set.
struct addrinfo* ResolveListenAddress(const std::string& address, std::string& error);
// True for a listen address HOST:PORT with a port of 1 to 65535 (0 too when
// anyPort: the system then picks a free one). Else why says what is wrong.
bool ValidListenAddress(const std::string& address, bool anyPort, std::string& why);

} // namespace runtime
