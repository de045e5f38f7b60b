# The bridge's room side: the conversions, its line in the room on the chat's
# own send and receive code, and the bridge process. kab_bridge_room leaves
# the IRC client out, so that tests can run it against one of their own;
# kab_bridge is all of the bridge, with the IRC side's library.
#
# The chat's sources are compiled in with hidden symbols as in the plug-in,
# so the host executable never exports them to the plug-ins it loads.
add_library(kab_bridge_room STATIC
  ${CMAKE_CURRENT_LIST_DIR}/room_text.cc
  ${CMAKE_CURRENT_LIST_DIR}/room.cc
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cc
  ${CMAKE_SOURCE_DIR}/chat/kab_messages.cc
  ${CMAKE_SOURCE_DIR}/chat/kab_history.cc)
set_target_properties(kab_bridge_room PROPERTIES CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(kab_bridge_room PUBLIC kab_session kab_chatfiles kab_chatlogic)
# It works with the IRC side through irc_client.h; the program links one.
kab_layer(kab_bridge_room FOLDERS runtime/bridge USES_HEADERS_OF kab_bridge_irc)

add_library(kab_bridge INTERFACE)
target_link_libraries(kab_bridge INTERFACE kab_bridge_room kab_bridge_irc)
