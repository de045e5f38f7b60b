// The control socket's requests and answers, read back byte for byte and
// refused when malformed; the lines' board the server and the lines share;
// the sysop's texts measured as the room measures them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/base/line_table.h"
#include "runtime/server/control.h"
#include "runtime/server/control_protocol.h"
#include "runtime/server/sysop.h"
#include "tests/support/no_links_fs.h"

namespace {

using runtime::serve::Decoded;
using runtime::serve::DecodeRequest;
using runtime::serve::EncodeRequest;

std::string Bytes(const char* text, size_t size) {
  return std::string(text, size);
}

TEST(ControlProtocol, RequestsReadBackAsTheyWereSent) {
  const std::vector<std::vector<std::string>> requests = {
      {"who"},
      {"who", "--json"},
      {"kick", "3", ""},
      {"say", "Hallo \x84\x94\x81", "zwei Worte"},
      std::vector<std::string>(runtime::serve::kArgumentsMax, "x"),
  };
  for (const auto& args : requests) {
    std::string why;
    const std::string request = EncodeRequest(args, why);
    ASSERT_FALSE(request.empty()) << why;
    std::vector<std::string> read;
    EXPECT_EQ(DecodeRequest(request, read, why), Decoded::Complete) << why;
    EXPECT_EQ(read, args);
    // Every shorter part is a request still coming, never a whole one.
    for (size_t n = 0; n < request.size(); ++n)
      EXPECT_EQ(DecodeRequest(request.substr(0, n), read, why), Decoded::Incomplete)
          << args[0] << " cut at " << n;
  }
}

TEST(ControlProtocol, MalformedRequestsAreRefused) {
  const std::string tooLong =
      "1" + std::string(1, '\0') + std::string(runtime::serve::kRequestMax, 'x');
  const std::vector<std::string> malformed = {
      Bytes("\0", 1),                                 // no count
      Bytes("0\0", 2),                                // no arguments
      Bytes("01\0who\0", 7),                          // a leading zero
      Bytes("x\0", 2),                                // no number
      Bytes("123", 3),                                // more arguments than a request holds
      Bytes("65\0", 3),                               // one more than kArgumentsMax
      Bytes("1\0who\0more", 10),                      // bytes after the last argument
      Bytes("1\0who\0\0", 7),                         // an argument too many
      Bytes("-1\0who\0", 7),                          // a sign
      tooLong,                                        // past the bound, never complete
      tooLong.substr(0, runtime::serve::kRequestMax), // at the bound, still incomplete
  };
  for (const std::string& bytes : malformed) {
    std::vector<std::string> args;
    std::string why;
    EXPECT_EQ(DecodeRequest(bytes, args, why), Decoded::Malformed) << testing::PrintToString(bytes);
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(args.empty());
  }
}

TEST(ControlProtocol, RequestsPastTheBoundsAreNotMade) {
  std::string why;
  EXPECT_EQ(EncodeRequest({}, why), "");
  EXPECT_EQ(EncodeRequest(std::vector<std::string>(runtime::serve::kArgumentsMax + 1, "x"), why),
            "");
  EXPECT_EQ(EncodeRequest({"say", Bytes("a\0b", 3)}, why), "");
  EXPECT_EQ(EncodeRequest({"say", std::string(runtime::serve::kRequestMax, 'x')}, why), "");
}

TEST(ControlProtocol, Answers) {
  int status = -1;
  std::string text;
  const std::string answer = runtime::serve::EncodeAnswer(1, "line 3 is free\n");
  ASSERT_TRUE(runtime::serve::DecodeAnswer(answer, status, text));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(text, "line 3 is free\n");
  ASSERT_TRUE(runtime::serve::DecodeAnswer(runtime::serve::EncodeAnswer(0, ""), status, text));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "");
  for (const std::string& bytes : {std::string(""), std::string("0"), Bytes("256\0", 4),
                                   Bytes("\0text", 5), Bytes("00\0", 3), std::string("ok")})
    EXPECT_FALSE(runtime::serve::DecodeAnswer(bytes, status, text)) << bytes;
}

// The sysop's text is measured in the room's characters (CP437), not in
// the UTF-8 bytes typed.
TEST(SysopText, MeasuredAsTheRoomMeasuresIt) {
  std::string text, why;
  std::string umlauts;
  for (int i = 0; i < 69; ++i)
    umlauts += "\xC3\xA4"; // ä, one character of the room
  EXPECT_TRUE(runtime::serve::SysopText({umlauts}, false, text, why)) << why;
  EXPECT_EQ(text.size(), 69u);
  EXPECT_FALSE(runtime::serve::SysopText({umlauts + "a"}, false, text, why));
  EXPECT_TRUE(runtime::serve::SysopText({"  zwei", "Worte  "}, false, text, why));
  EXPECT_EQ(text, "zwei Worte");
  EXPECT_FALSE(runtime::serve::SysopText({" "}, false, text, why));
  EXPECT_TRUE(runtime::serve::SysopText({}, true, text, why));
  EXPECT_FALSE(runtime::serve::SysopText({"a\rb"}, true, text, why));
  EXPECT_FALSE(runtime::serve::SysopText({"a\x1b[2Jb"}, true, text, why));
}

// The board is the same memory in a forked line and in the server: what the
// line notes the server reads, what the server asks the line takes once.
TEST(LineBoard, SharedWithTheLinesForked) {
  ASSERT_TRUE(runtime::CreateLineBoard());
  runtime::ClearLineRecord(7);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    runtime::ClaimLineRecord(7);
    runtime::NoteLineUser("Anna");
    runtime::NoteLinePlace(runtime::LinePlace::Plugin, "KABREQ");
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    std::string text;
    const bool taken = runtime::TakeLineRequest(text) == runtime::LineRequest::End &&
                       text == "Grund" &&
                       runtime::TakeLineRequest(text) == runtime::LineRequest::None;
    _exit(taken ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  runtime::LineSnapshot record;
  ASSERT_TRUE(runtime::ReadLineRecord(7, record));
  EXPECT_EQ(record.pid, pid);
  EXPECT_EQ(record.user, "Anna");
  EXPECT_EQ(record.place, runtime::LinePlace::Plugin);
  EXPECT_EQ(record.plugin, "KABREQ");
  EXPECT_GT(record.lastKeyMs, 0);
  // A notice after the end does not replace it.
  EXPECT_TRUE(runtime::PostLineRequest(7, runtime::LineRequest::End, "Grund"));
  EXPECT_TRUE(runtime::PostLineRequest(7, runtime::LineRequest::Notice, "spaeter"));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  runtime::ClearLineRecord(7);
  ASSERT_TRUE(runtime::ReadLineRecord(7, record));
  EXPECT_EQ(record.pid, 0);
  EXPECT_EQ(record.user, "");
  EXPECT_FALSE(runtime::ReadLineRecord(runtime::kBoardLines, record));
  for (int fd : {ready[0], ready[1], go[0], go[1]})
    close(fd);
}

} // namespace

namespace {

// A site on a disk that holds no sockets (exFAT, FAT) keeps the sysop's
// commands from its server, never its callers: the server starts without
// the control socket.
TEST(ControlSocket, ADiskWithoutSocketsIsNoReasonNotToServe) {
  char folder[] = "/tmp/kab-control-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  {
    kabtest::NoLinksMount disk(folder);
    if (!disk.Mounted()) {
      rmdir(folder);
      GTEST_SKIP() << disk.Why();
    }
    runtime::serve::ControlSocket control(
        [](const std::vector<std::string>&, int) { return runtime::serve::ControlReply{}; });
    std::string why;
    EXPECT_TRUE(control.Open(folder, why)) << why;
    // Nothing of the name is left behind to refuse the next start.
    struct stat st;
    EXPECT_NE(lstat((std::string(folder) + "/kabhost.sock").c_str(), &st), 0);
    std::vector<int> fds;
    control.AddDescriptors(fds);
    EXPECT_TRUE(fds.empty());
    control.Close();
  }
  rmdir(folder);
}

} // namespace
