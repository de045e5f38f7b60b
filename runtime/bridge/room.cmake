# The bridge's room side: the conversions, its line in the room as a member
# of it (the room library), and the bridge process. kab_bridge_room leaves
# the IRC client out, so that tests can run it against one of their own;
# kab_bridge is all of the bridge, with the IRC side's library.
#
# Its symbols stay hidden, as the room library's do, so the host executable
# never exports them to the plug-ins it loads.
add_library(kab_bridge_room STATIC
  ${CMAKE_CURRENT_LIST_DIR}/room_text.cc
  ${CMAKE_CURRENT_LIST_DIR}/room.cc
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cc)
set_target_properties(kab_bridge_room PROPERTIES CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(kab_bridge_room PUBLIC kab_session kab_room)
# It works with the IRC side through irc_client.h; the program links one.
kab_layer(kab_bridge_room FOLDERS runtime/bridge USES_HEADERS_OF kab_bridge_irc)

add_library(kab_bridge INTERFACE)
target_link_libraries(kab_bridge INTERFACE kab_bridge_room kab_bridge_irc)
