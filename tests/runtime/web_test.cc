// The web way in without a server: which files a request names, whose pages
// may open a terminal, the page's size message, and the web terminal on a
// real loopback WebSocket whose client end the test plays by hand (keys,
// size, output in UTF-8, a tab closed, a client that never reads).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

#include "runtime/session/session.h"
#include "runtime/web/forwarded.h"
#include "runtime/web/page.h"
#include "runtime/web/terminal.h"

namespace {

using runtime::WebTerminal;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(WebPage, FileNames) {
  struct Case {
    const char* target;
    const char* file;
  } cases[] = {
      {"/", "index.html"},
      {"/?x=1", "index.html"},
      {"/kab.js", "kab.js"},
      {"/xterm.css?v=6", "xterm.css"},
      {"", ""},
      {"kab.js", ""},
      {"/.hidden", ""},
      {"/../etc/passwd", ""},
      {"/a/b.js", ""},
      {"/%2e%2e%2fkabhost.ini", ""},
      {"/web/", ""},
      {"/a b.js", ""},
      {"/kab.js\\..", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::PageFileName(c.target), c.file) << c.target;
  EXPECT_EQ(runtime::PageFileName("/" + std::string(65, 'a')), "");
  EXPECT_EQ(runtime::PageContentType("kab.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(runtime::PageContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(runtime::PageContentType("kabhost.ini"), "");
  EXPECT_EQ(runtime::PageContentType("xterm.js.map"), "");
}

TEST(WebPage, Origins) {
  const std::vector<std::string> listed = {"https://bbs.example.org"};
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8023", "127.0.0.1:8023", true},
      {"https://127.0.0.1:8023", "127.0.0.1:8023", true},
      {"http://BBS.Example.org", "bbs.example.org", true},
      {"https://bbs.example.org", "127.0.0.1:8023", true}, // listed
      {"HTTPS://BBS.EXAMPLE.ORG", "127.0.0.1:8023", true}, // listed, any case
      {"http://bbs.example.org", "127.0.0.1:8023", false}, // the list has https only
      {"http://evil.example", "127.0.0.1:8023", false},
      {"http://127.0.0.1:8024", "127.0.0.1:8023", false},
      {"http://127.0.0.1:8023.evil", "127.0.0.1:8023", false},
      {"null", "127.0.0.1:8023", false},
      {"", "127.0.0.1:8023", false}, // no Origin: no page's
      {"http://", "", false},
      {"ftp://127.0.0.1:8023", "127.0.0.1:8023", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::OriginAllowed(c.origin, c.host, listed), c.allowed)
        << c.origin << " at " << c.host;
}

TEST(WebPage, SizeMessages) {
  struct Case {
    const char* text;
    bool size;
    int columns, rows;
  } cases[] = {
      {R"({"cols":80,"rows":25})", true, 80, 25},
      {R"( { "rows" : 40 , "cols" : 132 } )", true, 132, 40},
      {"{\"cols\":1,\"rows\":999}\n", true, 1, 999},
      {R"({"cols":0,"rows":25})", false, 0, 0},
      {R"({"cols":1000,"rows":25})", false, 0, 0},
      {R"({"cols":80})", false, 0, 0},
      {R"({"cols":80,"cols":25})", false, 0, 0},
      {R"({"cols":80,"rows":25,"x":1})", false, 0, 0},
      {R"({"cols":-80,"rows":25})", false, 0, 0},
      {R"({"cols":8.5,"rows":25})", false, 0, 0},
      {R"({"cols":80,"rows":25}x)", false, 0, 0},
      {R"({"cols":"80","rows":25})", false, 0, 0},
      {"hello", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    int columns = 0, rows = 0;
    EXPECT_EQ(runtime::ParseSizeMessage(c.text, columns, rows), c.size) << c.text;
    if (c.size) {
      EXPECT_EQ(columns * 1000 + rows, c.columns * 1000 + c.rows) << c.text;
    }
  }
}

TEST(WebPage, OriginsSetting) {
  runtime::SiteConfig site;
  site.siteDir = "/tmp";
  runtime::SiteProblems problems;
  EXPECT_TRUE(runtime::ParseSiteConfig("WEB_ORIGINS = https://a.example/, http://b.example:8080\n",
                                       site, problems));
  EXPECT_EQ(site.webOrigins,
            (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  runtime::SiteProblems bad;
  EXPECT_FALSE(runtime::ParseSiteConfig("WEB_ORIGINS = a.example\n", site, bad));
}

// Who calls behind a trusted proxy: the right-most X-Forwarded-For entry
// that is no trusted proxy; what lies left of it is the caller's own word.
TEST(WebForwarded, TheCallerIsTheLastHopNotTrusted) {
  std::vector<runtime::AddressBlock> trusted;
  for (const char* text : {"127.0.0.1", "10.0.0.0/8", "fd00::/8"}) {
    runtime::AddressBlock block;
    ASSERT_TRUE(runtime::ParseAddressBlock(text, block)) << text;
    trusted.push_back(block);
  }
  struct Case {
    const char* header;
    const char* caller;
  } cases[] = {
      {"", "127.0.0.1"},
      {"198.51.100.7", "198.51.100.7"},
      {" 198.51.100.7 ", "198.51.100.7"},
      {"192.0.2.1, 198.51.100.7", "198.51.100.7"},
      {"198.51.100.7, 10.1.2.3", "198.51.100.7"},
      {"198.51.100.7,10.1.2.3,127.0.0.1", "198.51.100.7"},
      {"10.1.2.3, 10.4.5.6", "10.1.2.3"},
      {"198.51.100.7:4711", "198.51.100.7"},
      {"[2001:DB8::5]:4711", "2001:db8::5"},
      {"2001:db8::5", "2001:db8::5"},
      {"\"198.51.100.7\"", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"fd12::1, 198.51.100.7, fd00::2", "198.51.100.7"},
      // a hop that can't be read: nothing before it is believed
      {"198.51.100.7, unknown", "127.0.0.1"},
      {"198.51.100.7, garbage, 10.1.2.3", "10.1.2.3"},
      {"198.51.100.7,,", "198.51.100.7"},
      {"1.2.3.4.5", "127.0.0.1"},
      {"[::1", "127.0.0.1"},
      {"1.2.3.4:99999999", "127.0.0.1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::ForwardedCaller(c.header, "127.0.0.1", trusted), c.caller) << c.header;
}

TEST(WebForwarded, AddressBlocks) {
  struct Case {
    const char* block;
    bool valid;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", "127.0.0.2"},
      {"10.0.0.0/8", true, "10.255.0.1", "11.0.0.1"},
      {"192.168.1.0/24", true, "192.168.1.200", "192.168.2.1"},
      {"0.0.0.0/0", true, "203.0.113.9", "::1"},
      {"2001:db8::/32", true, "2001:db8:1::1", "2001:db9::1"},
      {"::1", true, "::1", "::2"},
      {"10.0.0.0/33", false, "", ""},
      {"10.0.0.0/", false, "", ""},
      {"10.0.0", false, "", ""},
      {"example.org", false, "", ""},
      {"::/129", false, "", ""},
  };
  for (const Case& c : cases) {
    runtime::AddressBlock block;
    EXPECT_EQ(runtime::ParseAddressBlock(c.block, block), c.valid) << c.block;
    if (!c.valid) continue;
    EXPECT_TRUE(runtime::AddressTrusted(c.inside, {block})) << c.block << " " << c.inside;
    EXPECT_FALSE(runtime::AddressTrusted(c.outside, {block})) << c.block << " " << c.outside;
  }
  runtime::SiteConfig site;
  site.siteDir = "/tmp";
  runtime::SiteProblems problems;
  EXPECT_TRUE(
      runtime::ParseSiteConfig("WEB_TRUSTED_PROXIES = 127.0.0.1, 10.0.0.0/8\n", site, problems));
  EXPECT_EQ(site.webTrustedProxies, (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}));
  runtime::SiteProblems bad;
  EXPECT_FALSE(runtime::ParseSiteConfig("WEB_TRUSTED_PROXIES = proxy.example\n", site, bad));
}

// A WebSocket whose server end is a WebTerminal and whose client end is a
// plain socket the test writes frames to and reads frames from.
class WebTerminalTest : public ::testing::Test {
protected:
  // Connects, upgrades and makes the terminal; clientBuffer > 0 shrinks the
  // client's receive buffer (for a client that never reads).
  void Open(const runtime::WebOptions& options = {}, int clientBuffer = 0) {
    context_ = std::make_unique<asio::io_context>(1);
    asio::io_context* context = context_.get();
    tcp::acceptor acceptor(*context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    if (clientBuffer > 0)
      setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &clientBuffer, sizeof clientBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(acceptor.local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    tcp::socket accepted(*context);
    acceptor.accept(accepted);
    const std::string request =
        "GET /line HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(write(client_, request.data(), request.size()), ssize_t(request.size()));
    auto socket = std::make_unique<runtime::WebSocket>(std::move(accepted));
    socket->accept();
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char c;
      ASSERT_EQ(read(client_, &c, 1), 1);
      answer += c;
    }
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    terminal_ = std::make_unique<WebTerminal>(*context_, std::move(socket), options);
  }
  void TearDown() override {
    terminal_.reset();
    if (client_ >= 0) close(client_);
  }

  // A masked client frame.
  void SendFrame(int opcode, const std::string& payload) {
    std::string frame(1, char(0x80 | opcode));
    if (payload.size() < 126) {
      frame += char(0x80 | payload.size());
    } else {
      frame += char(0x80 | 126);
      frame += char(payload.size() >> 8);
      frame += char(payload.size() & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
      frame += char(payload[i] ^ mask[i % 4]);
    ASSERT_EQ(write(client_, frame.data(), frame.size()), ssize_t(frame.size()));
  }
  // The payload of the next server frame (read whole, blocking).
  std::string ReadFrame(int& opcode) {
    auto take = [&](size_t n) {
      std::string bytes(n, '\0');
      size_t got = 0;
      while (got < n) {
        ssize_t r = read(client_, bytes.data() + got, n - got);
        if (r <= 0) return std::string();
        got += size_t(r);
      }
      return bytes;
    };
    std::string head = take(2);
    if (head.size() < 2) return opcode = -1, "";
    opcode = head[0] & 0x0F;
    size_t length = head[1] & 0x7F;
    if (length == 126) {
      std::string more = take(2);
      length = (size_t(uint8_t(more[0])) << 8) | uint8_t(more[1]);
    }
    return take(length);
  }
  // Receives until keys arrive or the terminal stops waiting for another reason.
  runtime::Wake ReceiveKeys(std::string& keys) {
    for (int i = 0; i < 100; ++i) {
      runtime::Wake wake = terminal_->Receive(keys, 100, -1);
      if (wake != runtime::Wake::Timeout) return wake;
    }
    return runtime::Wake::Timeout;
  }

  int client_ = -1;
  std::unique_ptr<asio::io_context> context_; // outlives the terminal
  std::unique_ptr<WebTerminal> terminal_;
};

TEST_F(WebTerminalTest, KeysSizeAndOutput) {
  Open();
  // The page's size first; other text is ignored.
  SendFrame(0x1, R"({"cols":132,"rows":40})");
  SendFrame(0x1, "hallo");
  // UTF-8 keys become CP437; DEL is Backspace; CR is Enter.
  SendFrame(0x2, "a\xC3\xA4\x7F\r");
  std::string keys;
  ASSERT_EQ(ReceiveKeys(keys), runtime::Wake::Input);
  EXPECT_EQ(keys, "a\x84\x08\r");
  EXPECT_EQ(terminal_->Columns(), 132);
  EXPECT_EQ(terminal_->Rows(), 40);
  // CP437 out as UTF-8 in a binary message, LF as CR LF, SGR 2 as 22.
  terminal_->Send("\x84\x1B[2m\n");
  terminal_->Flush();
  int opcode = 0;
  EXPECT_EQ(ReadFrame(opcode), "\xC3\xA4\x1B[22m\r\n");
  EXPECT_EQ(opcode, 0x2);
}

TEST_F(WebTerminalTest, EndsTheCall) {
  // A closed tab, a close frame, text that is not UTF-8, a message above the
  // bound: each is a hang-up at once.
  struct Case {
    const char* what;
    int opcode;
    std::string payload;
  } cases[] = {
      {"tab closed", -1, ""},
      {"close frame", 0x8, std::string("\x03\xE8", 2)},
      {"invalid UTF-8", 0x1, "\xC3\x28"},
      {"message too big", 0x2, std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    runtime::WebOptions options;
    options.maxMessage = 256;
    Open(options);
    if (c.opcode < 0) {
      shutdown(client_, SHUT_WR);
    } else {
      SendFrame(c.opcode, c.payload);
    }
    std::string keys;
    EXPECT_EQ(ReceiveKeys(keys), runtime::Wake::HangUp) << c.what;
    EXPECT_FALSE(terminal_->Connected()) << c.what;
    EXPECT_EQ(keys, "") << c.what;
    TearDown();
    client_ = -1;
  }
}

TEST_F(WebTerminalTest, ClientThatNeverReadsIsDropped) {
  runtime::WebOptions options;
  options.maxPending = 4096;
  options.stallMs = 200;
  Open(options, 4096);
  // The socket buffers fill up; then Send waits out the stall limit, once.
  const std::string screen(1000, 'x');
  for (int i = 0; i < 100000 && terminal_->Connected(); ++i)
    terminal_->Send(screen);
  EXPECT_FALSE(terminal_->Connected());
  EXPECT_EQ(terminal_->DropReason(), "it took no output for too long");
  std::string keys;
  EXPECT_EQ(terminal_->Receive(keys, 0, -1), runtime::Wake::HangUp);
}

} // namespace
