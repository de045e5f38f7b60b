# Tests of the bridge's IRC side: the parser and the pieces of text handling
# alone, the client against scripted fake servers, and the client against
# Debian's ngircd (plain and TLS).
add_library(kab_test_irc STATIC ${CMAKE_CURRENT_LIST_DIR}/bridge_irc_support.cc)
target_include_directories(kab_test_irc PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kab_test_irc PUBLIC kab_bridge_irc)
kab_test(runtime_bridge_irc_test
  SOURCES bridge_irc_parse_test.cc bridge_irc_client_test.cc
  LIBS kab_bridge_irc kab_test_irc)
kab_test(runtime_bridge_irc_ngircd_test
  SOURCES bridge_irc_ngircd_test.cc bridge_irc_tls_test.cc
  LIBS kab_bridge_irc kab_test_irc)
