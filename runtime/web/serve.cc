// A web caller's child process: HTTP on the accepted connection (the page's
// files, nothing else), until the page opens the WebSocket /line; only then
// is a line asked for, and the call runs on the web terminal.
//
// HTTP and WebSocket are Boost.Beast's. Every request must arrive whole
// within kRequestMs of the connection or of the previous answer, with its
// header within kMaxHeader bytes and kMaxFields fields; a connection serves
// at most kMaxRequests requests, and only until NAME_SECONDS after it came
// unless it opened the terminal. Until the line's call starts the child holds
// no line, and the server's SIGTERM ends it at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <memory>

#include "runtime/base/log.h"
#include "runtime/base/shipped_dirs.h"
#include "runtime/base/signal_wait.h"
#include "runtime/session/way_in.h"
#include "runtime/terminal/codepage.h"
#include "runtime/web/forwarded.h"
#include "runtime/web/page.h"
#include "runtime/web/terminal.h"

namespace runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;

namespace {

constexpr int kRequestMs = 5000;        // for each request to arrive whole
constexpr int kAnswerMs = 20000;        // for an answer to be taken
constexpr int kCloseMs = 2000;          // for the WebSocket's closing words
constexpr size_t kMaxHeader = 8 * 1024; // a request's header in bytes
constexpr size_t kMaxFields = 64;       // a request's header fields
constexpr size_t kMaxBody = 4 * 1024;   // a request's body (no page file wants one)
constexpr int kMaxRequests = 100;       // per connection
constexpr off_t kMaxFile = 4 * 1024 * 1024;

// Runs the io_context until done is set or waitMs have passed; false then.
bool RunUntil(asio::io_context& context, const bool& done, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  context.restart();
  while (!done && context.run_one_until(end) > 0) {
  }
  return done;
}

// The folder of the page's files: the site's WEB_DIR (relative to the site),
// else "web" beside the running executable (a build tree), else the
// installed page (/usr/share/kab/web).
std::string WebDirectory(const SiteConfig& site) {
  if (!site.webDir.empty())
    return site.webDir[0] == '/' ? site.webDir : site.siteDir + "/" + site.webDir;
  return ShippedWebDirectory();
}

// Reads a regular file of the page (never through a symbolic link); false
// when it is not there.
bool ReadPageFile(const std::string& path, std::string& contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool good = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFile;
  if (good) {
    contents.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (good && got < contents.size()) {
      const ssize_t n = read(fd, contents.data() + got, contents.size() - got);
      if (n < 0 && errno == EINTR) continue;
      good = n > 0;
      if (good) got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return good;
}

// One connection's HTTP side.
class WebConnection {
public:
  WebConnection(const SiteConfig& site, Connection& connection)
      : site_(site), connection_(connection), context_(std::make_unique<asio::io_context>(1)),
        socket_(*context_) {}

  int Serve();

private:
  bool Adopt();
  bool KnowCaller(const Request& request);
  bool Answer(http::status status, const std::string& body, bool keepAlive,
              const char* contentType = "text/plain; charset=utf-8",
              const std::string& extraName = "", const std::string& extraValue = "");
  bool AnswerFile(const Request& request);
  int RunLine(Request& request);

  const SiteConfig& site_;
  Connection& connection_;
  std::unique_ptr<asio::io_context> context_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string proxy_;  // the trusted proxy's address; empty: a direct caller
  std::string caller_; // the caller the server was told of last
};

// Behind a trusted proxy: tells the server the caller that the request's
// X-Forwarded-For names, on the first request and whenever it changes (a
// proxy may send several callers' requests on one connection). False when
// the caller was turned away (and told so).
bool WebConnection::KnowCaller(const Request& request) {
  if (!connection_.trustedProxy) return true;
  if (proxy_.empty()) proxy_ = connection_.address;
  std::string forwarded;
  for (auto [it, end] = request.equal_range("X-Forwarded-For"); it != end; ++it) {
    if (!forwarded.empty()) forwarded += ',';
    forwarded.append(it->value().data(), it->value().size());
  }
  std::vector<AddressBlock> trusted;
  for (const std::string& proxy : site_.webTrustedProxies) {
    AddressBlock block;
    if (ParseAddressBlock(proxy, block)) trusted.push_back(block);
  }
  const std::string caller = ForwardedCaller(forwarded, proxy_, trusted);
  if (caller == caller_) return true;
  std::string notice;
  if (!connection_.nameCaller || !connection_.nameCaller(caller, notice)) {
    Answer(http::status::service_unavailable, notice, false);
    return false;
  }
  caller_ = caller;
  return true;
}

// Hands the accepted descriptor to Asio as a TCP socket of its family.
bool WebConnection::Adopt() {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(connection_.fd);
    return false;
  }
  boost::system::error_code error;
  socket_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), connection_.fd, error);
  if (error) close(connection_.fd);
  return !error;
}

// Requests one after the other: the page's files, until an upgrade at /line
// or the caller goes, is too slow or sends what is no request.
int WebConnection::Serve() {
  if (!Adopt()) return 0;
  // Files alone make no caller: a connection that has not opened the
  // terminal within NAME_SECONDS is closed, however often it asks.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(site_.nameSeconds);
  for (int served = 0; served < kMaxRequests; ++served) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return 0;
    int64_t wait = std::min<int64_t>(kRequestMs, left);
    if (served == 0) wait = std::min<int64_t>(wait, int64_t(site_.firstByteSeconds) * 1000);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    bool done = false;
    boost::system::error_code error;
    http::async_read(socket_, buffer_, parser, [&](boost::system::error_code e, size_t) {
      error = e;
      done = true;
    });
    if (!RunUntil(*context_, done, static_cast<int>(wait))) return 0; // too slow: no answer
    if (error == http::error::end_of_stream) return 0;
    if (error == http::error::header_limit) {
      Answer(http::status::request_header_fields_too_large, "Anfrage zu gro\xC3\x9F.\n", false);
      return 0;
    }
    if (error == http::error::body_limit) {
      Answer(http::status::payload_too_large, "Anfrage zu gro\xC3\x9F.\n", false);
      return 0;
    }
    if (error) {
      Answer(http::status::bad_request, "Unverst\xC3\xA4ndliche Anfrage.\n", false);
      return 0;
    }
    Request& request = parser.get();
    if (static_cast<size_t>(std::distance(request.begin(), request.end())) > kMaxFields) {
      Answer(http::status::request_header_fields_too_large, "Anfrage zu gro\xC3\x9F.\n", false);
      return 0;
    }
    if (!KnowCaller(request)) return 0;
    const std::string_view target(request.target().data(), request.target().size());
    if (target == "/line" || target.rfind("/line?", 0) == 0) {
      if (!websocket::is_upgrade(request)) {
        Answer(http::status::upgrade_required,
               "Hier spricht nur das Terminal der Seite (WebSocket).\n", false,
               "text/plain; charset=utf-8", "Upgrade", "websocket");
        return 0;
      }
      return RunLine(request);
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      Answer(http::status::method_not_allowed, "Nur GET.\n", false, "text/plain; charset=utf-8",
             "Allow", "GET, HEAD");
      return 0;
    }
    if (!AnswerFile(request)) return 0;
  }
  return 0;
}

// Sends a short answer; false when the connection is to end.
bool WebConnection::Answer(http::status status, const std::string& body, bool keepAlive,
                           const char* contentType, const std::string& extraName,
                           const std::string& extraValue) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, contentType);
  response.set(http::field::cache_control, "no-cache");
  response.set("X-Content-Type-Options", "nosniff");
  if (!extraName.empty()) response.set(extraName, extraValue);
  response.keep_alive(keepAlive);
  response.body() = body;
  response.prepare_payload();
  bool done = false;
  boost::system::error_code error;
  http::async_write(socket_, response, [&](boost::system::error_code e, size_t) {
    error = e;
    done = true;
  });
  if (!RunUntil(*context_, done, kAnswerMs) || error) return false;
  if (!keepAlive) {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  return keepAlive;
}

// A file of the page, or 404; false when the connection is to end.
bool WebConnection::AnswerFile(const Request& request) {
  const std::string_view target(request.target().data(), request.target().size());
  const std::string name = PageFileName(target);
  const std::string type = name.empty() ? "" : PageContentType(name);
  std::string contents;
  if (type.empty() || !ReadPageFile(WebDirectory(site_) + "/" + name, contents))
    return Answer(http::status::not_found, "Nicht gefunden.\n", request.keep_alive());
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-cache");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(contents);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  bool done = false;
  boost::system::error_code error;
  http::async_write(socket_, response, [&](boost::system::error_code e, size_t) {
    error = e;
    done = true;
  });
  return RunUntil(*context_, done, kAnswerMs) && !error && request.keep_alive();
}

// The upgrade at /line: a page of a foreign origin is refused; else the
// WebSocket is accepted, a line asked for, and the call runs (or the
// caller reads why there is no line).
int WebConnection::RunLine(Request& request) {
  const std::string origin(request[http::field::origin]);
  const std::string host(request[http::field::host]);
  if (!OriginAllowed(origin, host, site_.webOrigins)) {
    WriteLog("kabhost serve: web caller " + connection_.peer + ": upgrade from origin \"" +
             PrintableForLog(origin.substr(0, 100)) + "\" refused");
    Answer(http::status::forbidden,
           "Diese Seite darf das Terminal nicht \xC3\xB6"
           "ffnen.\n",
           false);
    return 0;
  }
  auto socket = std::make_unique<WebSocket>(std::move(socket_));
  socket->read_message_max(WebOptions{}.maxMessage);
  socket->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "kabhost"); }));
  bool done = false;
  boost::system::error_code error;
  socket->async_accept(request, [&](boost::system::error_code e) {
    error = e;
    done = true;
  });
  if (!RunUntil(*context_, done, kAnswerMs) || error) return 0;
  // From here on the child is a line's process, which ends in order.
  InstallEndSignals();
  std::string workDir, notice;
  const int line = connection_.takeLine(workDir, notice);
  WebTerminal terminal(*context_, std::move(socket));
  if (line < 0) {
    terminal.Send(notice);
    terminal.Close(kCloseMs);
    return 0;
  }
  WriteLog("kabhost serve: line " + std::to_string(line) + ": " + connection_.peer +
           " web terminal \"xterm\", UTF-8, VT keys (DEL is Backspace)");
  const int status = RunCall(site_, connection_, line, workDir, terminal);
  terminal.Close(kCloseMs);
  return status;
}

} // namespace

int ServeWeb(const SiteConfig& site, Connection& connection) {
  // Without a line the child has nothing to end in order: the server's
  // SIGTERM (or its death) ends it at once.
  if (LineEndRequested()) return 0;
  std::signal(SIGTERM, SIG_DFL);
  if (!HangUpsIgnored()) std::signal(SIGHUP, SIG_DFL);
  WebConnection web(site, connection);
  return web.Serve();
}

bool PrepareWeb(const SiteConfig& site, std::string& why) {
  const std::string page = WebDirectory(site) + "/index.html";
  if (access(page.c_str(), R_OK) == 0) return true;
  why = "the web page " + page + " is missing (" + std::strerror(errno) +
        "); build it with the project, or name its folder as WEB_DIR in kabhost.ini";
  return false;
}

} // namespace runtime
