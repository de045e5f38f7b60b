// When a reload restarts the IRC bridge: exactly when a setting the bridge
// reads has changed, never for the site's other settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/server/supervisor.h"

namespace {

using runtime::SiteConfig;
using runtime::serve::BridgeSettingsDiffer;

struct Change {
  const char* what;
  std::function<void(SiteConfig&)> apply;
};

SiteConfig Bridged() {
  SiteConfig site;
  site.ircServer = "irc.example.org:6697";
  site.ircChannel = "#kab";
  site.ircNick = "KAB-Site";
  site.ircLine = 9;
  return site;
}

TEST(BridgeRestart, EverySettingTheBridgeReadsRestartsIt) {
  const std::vector<Change> changes = {
      {"IRC_SERVER", [](SiteConfig& s) { s.ircServer = "irc.example.net:6697"; }},
      {"IRC_SERVER off", [](SiteConfig& s) { s.ircServer.clear(); }},
      {"IRC_TLS", [](SiteConfig& s) { s.ircTls = !s.ircTls; }},
      {"IRC_PIN", [](SiteConfig& s) { s.ircPin = "ab"; }},
      {"IRC_CHANNEL", [](SiteConfig& s) { s.ircChannel = "#andere"; }},
      {"IRC_NICK", [](SiteConfig& s) { s.ircNick = "KAB-Neu"; }},
      {"IRC_LINE", [](SiteConfig& s) { s.ircLine = 10; }},
      {"IRC_PEERS", [](SiteConfig& s) { s.ircPeers = {"KAB-Graz"}; }},
      {"IRC_SASL_USER", [](SiteConfig& s) { s.ircSaslUser = "kab"; }},
      {"IRC_SASL_PASSWORD_FILE", [](SiteConfig& s) { s.ircSaslPasswordFile = "pw"; }},
      {"IRC_SASL_INSECURE", [](SiteConfig& s) { s.ircSaslInsecure = !s.ircSaslInsecure; }},
      {"IRC_PACE_MS", [](SiteConfig& s) { s.ircPaceMs += 500; }},
      {"SLICE_MS", [](SiteConfig& s) { s.sliceMs += 100; }},
  };
  const SiteConfig running = Bridged();
  EXPECT_FALSE(BridgeSettingsDiffer(running, Bridged()));
  for (const Change& change : changes) {
    SiteConfig next = Bridged();
    change.apply(next);
    EXPECT_TRUE(BridgeSettingsDiffer(running, next)) << change.what;
  }
}

TEST(BridgeRestart, TheCallersSettingsLeaveItAlone) {
  const std::vector<Change> changes = {
      {"LINES", [](SiteConfig& s) { s.lastLine = 4; }},
      {"IDLE_LOGOFF_SECONDS", [](SiteConfig& s) { s.idleLogoffSeconds += 60; }},
      {"LINES_PER_ADDRESS", [](SiteConfig& s) { s.linesPerAddress = 1; }},
      {"LISTEN", [](SiteConfig& s) { s.listen = "127.0.0.1:2424"; }},
      {"LOGIN", [](SiteConfig& s) { s.loginPlugins = {"KABAVAIL"}; }},
  };
  const SiteConfig running = Bridged();
  for (const Change& change : changes) {
    SiteConfig next = Bridged();
    change.apply(next);
    EXPECT_FALSE(BridgeSettingsDiffer(running, next)) << change.what;
  }
}

} // namespace
