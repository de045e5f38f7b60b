// kabhost's telnet server and its user administration.
#pragma once

namespace runtime {

// kabhost serve --site DIR [--listen ADDR:PORT]: serves telnet callers, one
// child process per line. Returns the process exit status.
int ServeMain(int argc, char** argv);
// kabhost passwd NAME --site DIR: sets NAME's password in the site's users file.
int PasswdMain(int argc, char** argv);

} // namespace runtime
