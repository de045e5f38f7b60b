// kabhost door: one line for a caller whom another BBS has logged in and
// hands over through a DOOR32.SYS drop file (drop_file.h).
//
// The drop file's node number is the line, its real name the user. The
// terminal is the BBS's telnet socket (comm type 2: an open descriptor the
// door inherited, negotiated already) or standard input and output (comm
// type 0, or --stdio: the pseudo-terminal a BBS on Linux runs its doors
// on). Everything is checked before anything in the site is touched: a bad
// drop file, handle or node is a message on stderr and exit status 1, and
// no file is made. The door takes no site lock, since a kabhost serve may
// serve the same site; its lines are kept apart by number (the door's
// nodes lie outside the serve's pool).
#pragma once

namespace runtime {

// The command: kabhost door DROPFILE [--site DIR] [--stdio]. Returns the
// exit status: 0 when the call is over, 1 on a mistake, 2 on bad usage.
int DoorMain(int argc, char** argv);

} // namespace runtime
