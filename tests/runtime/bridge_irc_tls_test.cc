// The IRC client over TLS to ngircd's SSL listener, with certificates made
// by the openssl tool: a self-signed one refused without a pin, taken with
// the right pin and refused with a wrong one; one signed by a CA that the
// client trusts (SSL_CERT_FILE stands in for the system's store) taken only
// for the name it carries. Lines go both ways over the accepted ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bridge_irc_support.h"

namespace runtime::bridge {
namespace {

using testing::Certificate;
using testing::Driver;
using testing::JoinPlain;
using testing::LineSocket;
using testing::MakeCertificate;
using testing::Ngircd;
using testing::PrivmsgTexts;
using testing::Scratch;

TEST(IrcTls, CertificatesRefusedOrTakenAsTheSettingsSay) {
  enum class Pin { None, Right, Wrong, Malformed };
  struct Case {
    std::string name;
    bool selfSigned;
    std::string host;
    Pin pin;
    bool trustCa;
    bool accepted;
    std::string refusal;
  };
  const Case cases[] = {
      {"self-signed without a pin", true, "127.0.0.1", Pin::None, false, false,
       "certificate refused: self-signed"},
      {"self-signed with the right pin", true, "127.0.0.1", Pin::Right, false, true, ""},
      {"self-signed with a wrong pin", true, "127.0.0.1", Pin::Wrong, false, false,
       "is not the one pinned"},
      {"a malformed pin", true, "127.0.0.1", Pin::Malformed, false, false, "IRC_PIN"},
      {"trusted CA, the certificate's name", false, "localhost", Pin::None, true, true, ""},
      {"trusted CA, another name", false, "127.0.0.1", Pin::None, true, false,
       "certificate refused"},
      {"unknown CA", false, "localhost", Pin::None, false, false, "certificate refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    Ngircd::Options options;
    ASSERT_TRUE(MakeCertificate(scratch, "server", c.selfSigned, options.certificate));
    Ngircd ngircd(scratch, options);
    ASSERT_TRUE(ngircd.Start()) << ngircd.log();
    if (c.trustCa)
      setenv("SSL_CERT_FILE", options.certificate.caFile.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");

    IrcSettings settings;
    settings.host = c.host;
    settings.port = uint16_t(ngircd.tlsPort());
    settings.tls = true;
    settings.channel = "#kab";
    settings.nick = "kabtls";
    std::string wrong = options.certificate.fingerprint;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    switch (c.pin) {
    case Pin::None:
      break;
    case Pin::Right:
      settings.pin = options.certificate.fingerprint;
      break;
    case Pin::Wrong:
      settings.pin = wrong;
      break;
    case Pin::Malformed:
      settings.pin = "not a fingerprint";
      break;
    }
    Driver bridge(settings);
    LineSocket alice; // on the plain port
    ASSERT_TRUE(JoinPlain(bridge, alice, ngircd.port(), "alice", "#kab"));
    ASSERT_TRUE(bridge.RunUntil([&] {
      return bridge.client.joined() || bridge.Count(IrcEvent::Kind::Cut) > 0;
    })) << ngircd.log();
    unsetenv("SSL_CERT_FILE");

    if (!c.accepted) {
      // Every try (one more may come while alice registers) is refused.
      for (const IrcEvent& event : bridge.events) {
        EXPECT_EQ(event.kind, IrcEvent::Kind::Cut);
        EXPECT_NE(event.text.find(c.refusal), std::string::npos) << event.text;
      }
      EXPECT_FALSE(bridge.client.joined());
      continue;
    }
    bridge.client.say("\xC3\xBC"
                      "ber TLS",
                      bridge.now());
    alice.SendLine("PRIVMSG #kab :zur\xC3\xBC"
                   "ck");
    ASSERT_TRUE(bridge.RunUntil([&] {
      return !PrivmsgTexts(alice.lines, "#kab").empty() &&
             bridge.Count(IrcEvent::Kind::Message) > 0;
    }));
    EXPECT_EQ(PrivmsgTexts(alice.lines, "#kab"), std::vector<std::string>{"\xC3\xBC"
                                                                          "ber TLS"});
    EXPECT_EQ(bridge.events.back().text, "zur\xC3\xBC"
                                         "ck");
    EXPECT_EQ(bridge.Count(IrcEvent::Kind::Cut), 0u);
  }
}

} // namespace
} // namespace runtime::bridge
