#pragma once

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "quic/runtime.hpp"

namespace yav::quic::testing {

// Lets other handlers run until `done` holds; gives up after a bounded number of turns.
inline Task<bool> yield_until(std::function<bool()> done, int turns = 100000) {
  for (int i = 0; i < turns; ++i) {
    if (done()) co_return true;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return done();
}

}  // namespace yav::quic::testing
