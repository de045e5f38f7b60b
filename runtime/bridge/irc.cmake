# The bridge's IRC side: the line parser, the connection (plain or TLS with
# Debian's OpenSSL) and the client that keeps itself up.
find_package(OpenSSL REQUIRED)
add_library(kab_bridge_irc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/irc_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/irc_client_read.cc
  ${CMAKE_CURRENT_LIST_DIR}/irc_client_write.cc
  ${CMAKE_CURRENT_LIST_DIR}/irc_connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/irc_message.cc
  ${CMAKE_CURRENT_LIST_DIR}/irc_text.cc
)
target_link_libraries(kab_bridge_irc PUBLIC kab_host OpenSSL::SSL OpenSSL::Crypto)
kab_layer(kab_bridge_irc HEADERS runtime/bridge/irc_client.h runtime/bridge/irc_connection.h
          runtime/bridge/irc_text.h runtime/bridge/irc_client_state.h)
