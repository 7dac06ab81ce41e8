// Built twice: once run with YAV_WEDGE_TRACE set to the empty value (YAV_EXPECT_TRACE 1), once
// without it (YAV_EXPECT_TRACE 0). The switch is read once per process, so each needs a process of
// its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "base/trace.hpp"
#include "broker_support.hpp"
#include "fake_nethost.hpp"
#include "session_support.hpp"

namespace yav::broker {
namespace {

using base::Json;
using testing::FakeNetHost;
using testing::fresh_dir;
using testing::Screen;
using testing::sh_spawn;
using testing::start_broker;
using testing::TestBrain;
using testing::unique_socket_name;

// Sends this process's stderr to a file while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::filesystem::path path) : path_(std::move(path)) {
    // Text buffered earlier goes to the real stderr before the descriptor is switched.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    FILE* file = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(file), STDERR_FILENO);
    // Closing the stream drops its own descriptor; the duplicate at STDERR_FILENO keeps the file
    // open.
    std::fclose(file);
  }
  ~CapturedStderr() { restore(); }

  // Reading ends the capture: stderr is flushed and given back first, so the file is complete, and
  // anything written later goes to the real stderr.
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // The mark makes a second call do nothing, as when the destructor runs after `text()`.
    saved_ = -1;
  }

  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(WedgeTrace, SwitchFollowsTheEnvironmentOfTheProcessStart) {
  EXPECT_EQ(base::wedge_trace_enabled(), YAV_EXPECT_TRACE == 1);
  // Catches a binary started with the wrong environment, which would make the other tests'
  // expectations meaningless.
  EXPECT_EQ(std::getenv("YAV_WEDGE_TRACE") != nullptr, YAV_EXPECT_TRACE == 1)
      << "the test's environment is not the one it was built for";
}

TEST(WedgeTrace, ConnectionLinesAppearOnlyWithTheSwitch) {
  const auto dir = fresh_dir("trace");
  const auto socket = unique_socket_name();
  ASSERT_TRUE(start_broker(socket, dir / "effects.log", std::make_unique<FakeNetHost>()));
  std::string text;
  {
    CapturedStderr captured(dir / "stderr.txt");
    // This call prints with the switch off too. Its prefix has a colon, "WEDGE_TRACE: ", while the
    // gated connection lines have a space there, which is how the last check tells them apart.
    base::wedge_trace("narrated always");
    TestBrain brain(socket);
    brain.send("subscribe", Json{{"session_id", 1}, {"from_seq", 0}});
    // Each answer is awaited before the next request, so the broker has handled them all when the
    // text is taken.
    brain.expect_error();
    brain.send("net-stream-subscribe", Json{{"stream_id", 7}, {"from_seq", 0}});
    brain.expect_error();
    brain.send("endpoint-input", Json{{"endpoint", "e"}, {"data_b64", ""}});
    brain.expect("endpoint-injected");
    brain.send("sessions");
    brain.expect("sessions-reply");
    text = captured.text();
  }
  EXPECT_NE(text.find("WEDGE_TRACE: narrated always\n"), std::string::npos) << text;
  // The zeros rely on no session having printed in this process so far, because the counter is
  // process-wide; the test that spawns a shell has to come later.
  const std::string gated[] = {
      "WEDGE_TRACE conn_open drain_appends=0\n",
      "WEDGE_TRACE conn_hello drain_appends=0\n",
      "WEDGE_TRACE conn_read kind=subscribe drain_appends_at_read=0\n",
      "WEDGE_TRACE conn_read kind=net-stream-subscribe drain_appends_at_read=0\n",
      "WEDGE_TRACE conn_read kind=endpoint-input drain_appends_at_read=0\n",
  };
  for (const auto& line : gated) {
    SCOPED_TRACE(line);
    EXPECT_EQ(text.find(line) != std::string::npos, YAV_EXPECT_TRACE == 1) << text;
  }
  // The duration differs from run to run, so a pattern replaces the exact text.
  const std::regex subscribe_line(
      "WEDGE_TRACE net_stream_subscribe stream=7 enter_appends=0 exit_appends=0 "
      "subscribe_stream_us=[0-9]+ ok=false\n");
  EXPECT_EQ(std::regex_search(text, subscribe_line), YAV_EXPECT_TRACE == 1) << text;
  // Listing requests are not narrated in either build.
  EXPECT_EQ(text.find("kind=sessions"), std::string::npos) << text;
  if (YAV_EXPECT_TRACE == 0) {
    EXPECT_EQ(text.find("WEDGE_TRACE "), std::string::npos) << text;
  }
}

// A session that prints without pause must not narrate every chunk into stderr for ever.
TEST(WedgeTrace, OutputChunksAreNarratedOnlyWithTheSwitch) {
  const auto dir = fresh_dir("trace-output-stderr");
  auto running = testing::start_session_broker("trace-output");
  std::string text;
  {
    CapturedStderr captured(dir / "stderr.txt");
    TestBrain brain(running.socket);
    Screen screen(brain);
    brain.send("spawn", sh_spawn("echo printed; exec cat"));
    const auto id = screen.until("spawned")["session_id"].get<std::uint64_t>();
    // Seeing the text means at least one chunk went through the log while stderr was captured, so
    // a missing line is down to the switch.
    ASSERT_TRUE(screen.until_text("printed"));
    brain.send("kill", Json{{"session_id", id}});
    text = captured.text();
  }
  // This line has the colon prefix and still depends on the switch.
  EXPECT_EQ(text.find("WEDGE_TRACE: OutputLog::append: session=") != std::string::npos,
            YAV_EXPECT_TRACE == 1)
      << text;
}

}  // namespace
}  // namespace yav::broker
