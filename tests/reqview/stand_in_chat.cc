// A stand-in for the chat plug-in KAB, for the request viewer's tests: it
// reports on which line it runs and whether the line's request file is still
// there (the viewer must have deleted it before the user chose), then ends.
#include <cstdio>

#include "host/host.h"

KAB_PLUGIN_MAIN {
  char path[64];
  snprintf(path, sizeof path, "K:\\CHAT\\CHATREQ.%d", host::NodeNumber);
  host::File* file = host::OpenFile(path, "r");
  if (file != nullptr) host::CloseFile(file);
  host::PrintUser("<chat on line %d, request %s>", host::NodeNumber, file ? "left" : "gone");
  host::ExitPlugin();
}
