#pragma once

// A broker on a private socket and a minimal brain to talk to it, for the broker's tests. Every
// read is bounded, so a test that goes wrong fails instead of hanging.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "broker/broker.hpp"
#include "nethost/nethost.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/transport.hpp"

namespace yav::broker::testing {

using base::Json;

// How long a test waits for any one answer of the broker.
inline constexpr std::chrono::seconds kAnswerBound{10};

inline Json parse(std::string_view text) { return Json::parse(text); }

// The whole content of a file; empty for a missing one.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The running test's name, for folders of its own.
inline std::string test_name() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A socket name no other test of any process uses.
inline std::string unique_socket_name() {
  static std::atomic<int> counter{0};
  return "yav-broker-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A fresh, empty folder for one test under the test executable's state root.
inline std::filesystem::path fresh_dir(std::string_view name) {
  const char* home = std::getenv("YAV_HOME");
  std::filesystem::path root = home != nullptr && *home != '\0'
                                   ? home
                                   : std::filesystem::temp_directory_path() / "yav-tests";
  auto dir = root / ("broker-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Binds a broker and runs its accept loop on a detached thread, as a daemon does; the broker then
// lives until the process ends.
inline std::shared_ptr<Broker> start_broker(const std::string& socket_name,
                                            const std::filesystem::path& journal,
                                            std::unique_ptr<nethost::NetHost> net = nullptr) {
  auto broker = Broker::bind(socket_name, journal, std::move(net));
  if (!broker) {
    ADD_FAILURE() << "bind: " << broker.error().text;
    return nullptr;
  }
  std::thread([b = *broker] { (void)Broker::accept_loop(b); }).detach();
  return *broker;
}

// The brain side of one connection.
class TestBrain {
 public:
  // Connects to `socket_name` and, with `hello`, sends the brain's hello.
  explicit TestBrain(const std::string& socket_name, bool hello = true) {
    auto stream = wire::connect_ipc(socket_name);
    if (!stream) {
      ADD_FAILURE() << "connect: " << stream.error().text;
      return;
    }
    set_receive_bound(stream->fd());
    auto halves = std::move(*stream).split();
    if (!halves) {
      ADD_FAILURE() << "split: " << halves.error().text;
      return;
    }
    reader_.emplace(std::move(halves->first));
    writer_.emplace(std::move(halves->second));
    if (hello) {
      EXPECT_TRUE(send_hello(*writer_, wire::Role::brain));
    }
  }

  bool connected() const { return reader_.has_value(); }

  void send(std::string_view kind, Json payload = Json()) {
    ASSERT_TRUE(connected());
    auto written = write_frame(*writer_, wire::new_envelope(kind, std::move(payload)));
    ASSERT_TRUE(written) << written.error().text;
  }

  void send_bytes(std::string_view bytes) {
    ASSERT_TRUE(connected());
    ASSERT_TRUE(writer_->write_all(std::as_bytes(std::span(bytes.data(), bytes.size()))));
  }

  // The next frame from the broker, or the read's error (a passed bound among them).
  base::IoResult<wire::Envelope> next() {
    if (!connected()) return base::io_fail(base::IoErrorKind::other, "not connected");
    return read_frame(*reader_);
  }

  // The next frame's payload, which must be of `kind`; null after a failure.
  Json expect(std::string_view kind) {
    auto envelope = next();
    if (!envelope) {
      ADD_FAILURE() << "no " << kind << " frame: " << envelope.error().text;
      return Json();
    }
    EXPECT_EQ(envelope->kind, kind) << base::dump_compact(envelope->payload);
    return envelope->payload;
  }

  // The message of the next frame, which must be an "error" event.
  std::string expect_error() {
    Json payload = expect("error");
    return payload.is_object() && payload.contains("message") && payload["message"].is_string()
               ? payload["message"].get<std::string>()
               : std::string();
  }

  // True when the broker closed the connection without sending another byte.
  bool closed_without_a_byte() {
    std::array<std::byte, 1> byte{};
    auto got = reader_->read_some(byte);
    return got && *got == 0;
  }

  void close() {
    reader_.reset();
    writer_.reset();
  }

 private:
  static void set_receive_bound(int fd) {
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kAnswerBound).count();
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  }

  std::optional<wire::IpcReadHalf> reader_;
  std::optional<wire::IpcWriteHalf> writer_;
};

}  // namespace yav::broker::testing
