// A caller in a web page: the Terminal of a line whose caller came through
// the WebSocket /line.
//
// Binary messages carry the terminal's bytes both ways, UTF-8 on the wire:
// output is CP437 encoded as for an xterm (UTF-8, SGR 2 as 22), input goes
// through the KeyDecoder of a UTF-8 terminal whose DEL means Backspace. A
// text message {"cols":C,"rows":R} sets the size; other text is ignored.
// Text that is not UTF-8, a message above maxMessage, a close frame or a
// broken connection end the call at once (the WebSocket layer checks the
// first two itself).
//
// Everything runs in the line's one thread: the WebSocket operations are
// asynchronous on an io_context that only this terminal drives, each time it
// waits (ppoll on the socket, so that the line's end signals interrupt the
// wait as with every other terminal) or looks. Output is bounded as for
// telnet: it is collected, written when the line next waits (or once a good
// amount has gathered), and a caller who takes nothing for stallMs while
// output waits is gone. Input is bounded too: while the keys not yet taken
// by the line are past their bound no message is read, so the connection
// pushes back; keys backed up for floodMs drop the caller.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/terminal/core.h"
#include "runtime/terminal/keys.h"
#include "runtime/terminal/output_encoder.h"
#include "runtime/terminal/screen_features.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

struct WebOptions {
  size_t maxPending = 64 * 1024; // output bytes kept before Send waits for the caller
  size_t maxMessage = 64 * 1024; // the largest message taken from the page
  int stallMs = 60 * 1000;       // a caller reading nothing this long is gone
  int floodMs = 30 * 1000;       // a caller whose keys stay backed up this long is gone
};

class WebTerminal : public TerminalCore {
public:
  // Takes over an accepted WebSocket; the io_context it runs on (which no one
  // else runs meanwhile) must outlive the terminal.
  WebTerminal(boost::asio::io_context& context, std::unique_ptr<WebSocket> socket,
              const WebOptions& options = {});
  ~WebTerminal() override;
  WebTerminal(const WebTerminal&) = delete;
  WebTerminal& operator=(const WebTerminal&) = delete;

  bool IsRemote() const override { return true; }
  bool Connected() const override { return !gone_; }
  int Columns() const override { return columns_; }
  // The page's xterm.js: UTF-8, DEL is its Backspace; it is not probed.
  TerminalKind Kind() const override {
    TerminalKind kind;
    kind.utf8 = true;
    kind.bbs = false;
    kind.source = "web";
    kind.terminalType = "xterm";
    return kind;
  }
  int Rows() const override { return rows_; }
  // The page's xterm.js inserts and deletes lines and erases in colour.
  uint8_t ScreenFeatures() const override { return kAllScreenFeatures; }

  // Sends what is pending and closes the WebSocket in order, waiting at most
  // waitMs for the caller's part (a farewell, a refusal's notice).
  void Close(int waitMs);

private:
  // The WebSocket, for the core: one message per write, and one at a time.
  void Encode(std::string_view cp437, std::string& out) override { encoder_.Encode(cp437, out); }
  size_t Write(std::string_view bytes) override;
  Polled Wait(int waitMs, int wakeFd, bool reading) override;
  void CloseConnection() override;
  std::string& Keys() override { return keys_; }
  size_t QueuedKeys() const override { return keys_.size(); }
  void Tick(int64_t nowMs) override { decoder_.Flush(nowMs, keys_); }
  int64_t KeyDeadline() const override { return decoder_.Deadline(); }
  void KeysTaken() override { StartRead(); }
  bool OutputInFlight() const override { return !writing_.empty(); }
  void AfterWrite() override { RunReady(); }

  void StartRead();
  void OnRead(boost::system::error_code error);
  void OnWritten(boost::system::error_code error);
  // Runs the handlers of what is ready, without waiting.
  void RunReady();

  boost::asio::io_context& context_;
  std::unique_ptr<WebSocket> socket_;
  WebOptions options_;
  OutputEncoder encoder_;
  KeyDecoder decoder_;
  boost::beast::flat_buffer message_; // the message being read
  std::string keys_;                  // CP437 keys not yet taken by the line
  std::string writing_;               // the message being written
  bool reading_ = false;              // a read is under way
  bool gone_ = false;
  bool closing_ = false;       // our close is under way
  bool closeAnswered_ = false; // and the caller has answered it
  int columns_ = 80, rows_ = 25;
};

} // namespace runtime
