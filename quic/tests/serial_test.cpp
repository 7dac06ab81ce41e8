#include "quic/serial.hpp"

#include <gtest/gtest.h>

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace yav::quic {
namespace {

// A serial executor on a context that runs only when the test runs it.
struct Held {
  asio::io_context io;
  std::shared_ptr<SerialContext> serial = SerialContext::make(io.get_executor());
  SerialExecutor executor{serial};
  std::vector<std::string> ran;

  auto note(std::string what) {
    return [this, what = std::move(what)] { ran.push_back(what); };
  }
};

TEST(Serial, HandlersRunInTurnAndAFunctionRunsAtOnceOnlyWhileNothingRunsOrWaits) {
  Held held;
  // Idle: the function runs here and now, and what it hands over runs later, in order.
  EXPECT_TRUE(held.serial->try_run([&] {
    EXPECT_TRUE(held.serial->running_in_this_thread());
    held.ran.push_back("at once");
    asio::post(held.executor, held.note("posted inside"));
    asio::dispatch(held.executor, held.note("dispatched inside"));
    held.ran.push_back("end of at once");
  }));
  EXPECT_FALSE(held.serial->running_in_this_thread());
  asio::post(held.executor, held.note("posted after"));
  // A handler waits: nothing runs at once before it.
  EXPECT_FALSE(held.serial->try_run(held.note("refused")));
  held.io.run();
  EXPECT_EQ(held.ran, (std::vector<std::string>{"at once", "dispatched inside", "end of at once",
                                                "posted inside", "posted after"}));
  // All ran: idle again.
  EXPECT_TRUE(held.serial->try_run(held.note("again")));
  EXPECT_EQ(held.ran.back(), "again");
}

// As on a strand: a handler dispatched by a worker of the inner executor runs there at once when
// nothing runs or waits, and otherwise behind what waits.
TEST(Serial, AWorkerRunsADispatchedHandlerAtOnceOnlyWhenNothingWaits) {
  Held held;
  asio::post(held.io, [&] {
    asio::dispatch(held.executor, held.note("dispatched while idle"));
    held.ran.push_back("after the first dispatch");
    asio::post(held.executor, held.note("waiting"));
    asio::dispatch(held.executor, held.note("dispatched behind it"));
    held.ran.push_back("after the second dispatch");
  });
  held.io.run();
  EXPECT_EQ(held.ran,
            (std::vector<std::string>{"dispatched while idle", "after the first dispatch",
                                      "after the second dispatch", "waiting",
                                      "dispatched behind it"}));
}

// Over an inner executor of another kind (a strand), a worker never takes the handler as its own:
// it waits for its turn.
TEST(Serial, OverAStrandADispatchedHandlerWaitsForItsTurn) {
  asio::io_context io;
  SerialExecutor executor(SerialContext::make(asio::make_strand(io)));
  std::vector<std::string> ran;
  asio::post(io, [&] {
    asio::dispatch(executor, [&] { ran.push_back("dispatched"); });
    ran.push_back("after the dispatch");
  });
  io.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"after the dispatch", "dispatched"}));
}

TEST(Serial, NothingRunsAtOnceWhileAHandlerRunsOnAnotherThread) {
  Held held;
  std::promise<void> started, release;
  asio::post(held.executor, [&] {
    started.set_value();
    release.get_future().wait();
  });
  std::thread worker([&] { held.io.run(); });
  started.get_future().wait();
  EXPECT_FALSE(held.serial->try_run(held.note("refused")));
  release.set_value();
  worker.join();
  EXPECT_TRUE(held.ran.empty());
  EXPECT_TRUE(held.serial->try_run(held.note("at once")));
}

TEST(Serial, AHandlerThatThrowsLeavesTheOthersToRunInOrder) {
  Held held;
  asio::post(held.executor, held.note("first"));
  asio::post(held.executor, [] { throw std::runtime_error("handler failed"); });
  asio::post(held.executor, held.note("after the failure"));
  EXPECT_THROW(held.io.run(), std::runtime_error);
  held.io.restart();
  held.io.run();
  EXPECT_EQ(held.ran, (std::vector<std::string>{"first", "after the failure"}));
  EXPECT_TRUE(held.serial->try_run(held.note("at once")));
}

TEST(Serial, OnceTheContextHasShutDownHandlersAreDroppedUnrun) {
  auto held = std::make_unique<Held>();
  auto serial = held->serial;
  const auto token = std::make_shared<int>(0);
  asio::post(held->executor, [token] { ADD_FAILURE() << "ran after shut-down"; });
  held->io.stop();
  held.reset();  // the context shuts down and goes with its queued handler
  EXPECT_EQ(token.use_count(), 1);
  serial->post([token] { ADD_FAILURE() << "ran after shut-down"; });
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(serial->try_run([] { ADD_FAILURE() << "ran after shut-down"; }));
}

}  // namespace
}  // namespace yav::quic
