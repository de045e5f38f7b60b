// The chat's one message window, a static object: built when the chat
// plug-in is loaded (before its main function runs) and destroyed when it is
// unloaded, which deletes its temporary files. It starts at columns 1-80,
// rows 3-21 with the text " "; the chat moves and configures it when it
// shows its chat screen.
//
// The object lives in chat_window.cc, which only the chat plug-in compiles
// (KAB_CHAT_WINDOW_SOURCE), so that test binaries linking the window library
// do not build it at start-up.
#pragma once

#include "window/chat_classes.h"

extern MessageWindow ChatWindow;
