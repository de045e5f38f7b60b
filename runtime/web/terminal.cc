// A caller in a web page (see terminal.h).
#include "runtime/web/terminal.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>

#include "runtime/base/signal_wait.h"
#include "runtime/web/page.h"

namespace runtime {

namespace websocket = boost::beast::websocket;

WebTerminal::WebTerminal(boost::asio::io_context& context, std::unique_ptr<WebSocket> socket,
                         const WebOptions& options)
    : TerminalCore({options.maxPending, options.stallMs, options.floodMs}), context_(context),
      socket_(std::move(socket)), options_(options) {
  encoder_.SetUtf8(true);
  encoder_.SetBbsTerminal(false);
  std::string none;
  decoder_.SetMode(true, true, none);
  socket_->binary(true);
  socket_->auto_fragment(false);
  socket_->read_message_max(options_.maxMessage);
  StartRead();
}

WebTerminal::~WebTerminal() {
  // A last try to deliver what is pending (the farewell), without waiting.
  if (!gone_) Flush();
  // Operations still under way end with the socket; their handlers, which
  // know this terminal, run now (seeing it gone), never after it.
  gone_ = true;
  socket_.reset();
  context_.restart();
  while (context_.poll() > 0) {
  }
}

// Closes the connection at once. Operations under way end as aborted the
// next time the io_context runs.
void WebTerminal::CloseConnection() {
  gone_ = true;
  boost::system::error_code ignored;
  socket_->next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_->next_layer().close(ignored);
}

// One message at a time is read, and none while the keys are backed up.
void WebTerminal::StartRead() {
  if (reading_ || gone_ || InputFull()) return;
  reading_ = true;
  message_.clear();
  socket_->async_read(message_, [this](boost::system::error_code error, size_t) { OnRead(error); });
}

// A binary message is keys; a text message may be the page's size. Any error
// (the tab closed, a close frame, a message too big, text that is not UTF-8)
// is the end of the call.
void WebTerminal::OnRead(boost::system::error_code error) {
  reading_ = false;
  if (gone_) return;
  if (error) {
    Drop();
    return;
  }
  const std::string bytes = boost::beast::buffers_to_string(message_.data());
  message_.clear();
  if (socket_->got_binary()) {
    decoder_.Feed(bytes, NowMs(), keys_);
  } else {
    int columns = 0, rows = 0;
    if (ParseSizeMessage(bytes, columns, rows)) {
      columns_ = columns;
      rows_ = rows;
    }
  }
  CheckBacklog();
  StartRead();
}

// Hands everything collected to one binary message, unless one is still
// being written: then it waits for that one.
size_t WebTerminal::Write(std::string_view bytes) {
  if (!writing_.empty()) return 0;
  writing_.assign(bytes);
  socket_->async_write(boost::asio::buffer(writing_),
                       [this](boost::system::error_code error, size_t) { OnWritten(error); });
  return bytes.size();
}

void WebTerminal::OnWritten(boost::system::error_code error) {
  writing_.clear();
  if (gone_) return;
  if (error) {
    Drop();
    return;
  }
  NoteOutputTaken();
  WriteOut();
}

// An io_context stops itself whenever it runs out of work (between one
// operation's end and the next one's start), so it is restarted first.
// A WebSocket that is no longer open (a close frame came, or the WebSocket
// layer failed it: text that is not UTF-8, a message too big) has said its
// last word; its layer would wait for the caller to close the connection,
// which a bad client never does, so it is closed here, unless it is our own
// orderly close that waits for the caller's answer.
void WebTerminal::RunReady() {
  if (context_.stopped()) context_.restart();
  context_.poll();
  if (!closing_ && !gone_ && !socket_->is_open()) Drop();
}

TerminalCore::Polled WebTerminal::Wait(int waitMs, int wakeFd, bool /*reading*/) {
  RunReady();
  if (gone_) return Polled::Nothing;
  // While no message is read the socket is not watched for input; a hang-up
  // is still seen.
  const short events =
      static_cast<short>((reading_ ? POLLIN : POLLRDHUP) | (writing_.empty() ? 0 : POLLOUT));
  const int fd = socket_->next_layer().native_handle();
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  const int count = wakeFd >= 0 ? 2 : 1;
  const int ready = PollOrSignal(fds, static_cast<nfds_t>(count), waitMs);
  const bool interrupted = ready < 0 && errno == EINTR;
  if (ready > 0 && !reading_ && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
    // The caller went away while its keys were backed up.
    Drop();
    return Polled::Nothing;
  }
  RunReady();
  if (interrupted) return Polled::Interrupted;
  const bool woke = ready > 0 && count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
  return woke ? Polled::Woke : Polled::Nothing;
}

void WebTerminal::Close(int waitMs) {
  const int64_t end = NowMs() + waitMs;
  auto left = [&] { return static_cast<int>(std::max<int64_t>(0, end - NowMs())); };
  Flush();
  while (!gone_ && OutputWaiting() && left() > 0)
    WaitOnce(left(), -1);
  if (gone_) return;
  closing_ = true;
  socket_->async_close(websocket::close_code::normal,
                       [this](boost::system::error_code) { closeAnswered_ = true; });
  // The caller's close frame answers ours; the read under way sees it.
  while (!gone_ && !closeAnswered_ && left() > 0)
    WaitOnce(left(), -1);
  Drop();
}

} // namespace runtime
