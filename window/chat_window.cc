// The chat's static message window (see chat_window.h).
#include "window/chat_window.h"

MessageWindow ChatWindow(1, 3, 80, 21, " ");
