#pragma once

// Brokers with small rings and real shell sessions for the session tests, on top of the broker
// tests' brain: helpers that spawn, type and read a session's screen, every wait bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "broker/tests/broker_support.hpp"

namespace yav::broker::testing {

struct RunningBroker {
  std::string socket;
  std::shared_ptr<Broker> broker;
};

// A broker on a private socket whose sessions keep `ring_capacity` chunks, with its accept loop
// on a detached thread.
inline RunningBroker start_session_broker(std::string_view test, std::size_t ring_capacity = 64) {
  RunningBroker running{unique_socket_name(), nullptr};
  auto bound = Broker::bind_with_capacity(running.socket, fresh_dir(test) / "effects.log", nullptr,
                                          ring_capacity);
  if (!bound) {
    ADD_FAILURE() << "bind: " << bound.error().text;
    return running;
  }
  running.broker = *bound;
  std::thread([b = *bound] { (void)Broker::accept_loop(b); }).detach();
  return running;
}

// A spawn of `/bin/sh -c script`.
inline base::Json sh_spawn(std::string_view script, std::string_view endpoint = "",
                           std::uint16_t rows = 24, std::uint16_t cols = 80) {
  return base::Json{{"program", "/bin/sh"},
                    {"args", base::Json::array({"-c", std::string(script)})},
                    {"rows", rows},
                    {"cols", cols},
                    {"endpoint", std::string(endpoint)}};
}

inline std::string b64(std::string_view text) { return base::encode_b64(text); }

inline base::Json input_payload(std::uint64_t session, std::string_view text,
                                std::optional<std::uint64_t> op_id = std::nullopt,
                                bool ack = true) {
  base::Json payload{{"session_id", session}, {"data_b64", b64(text)}};
  if (op_id) payload["op_id"] = *op_id;
  payload["ack"] = ack;
  return payload;
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// One brain's view of its sessions: every "output" frame it reads is kept here.
class Screen {
 public:
  explicit Screen(TestBrain& brain) : brain_(brain) {}

  // Reads frames until one of `kind` (outputs on the way are kept); its payload, or null when
  // none came within the bound.
  base::Json until(std::string_view kind) { return until_one_of({kind}).payload; }

  // Reads frames until one whose kind is in `kinds`; an envelope with no kind when none came.
  wire::Envelope until_one_of(std::initializer_list<std::string_view> kinds) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = brain_.next();
      if (!frame) {
        ADD_FAILURE() << "no " << *kinds.begin() << " frame: " << frame.error().text;
        return wire::Envelope{};
      }
      keep(*frame);
      for (const auto kind : kinds) {
        if (frame->kind == kind) return *frame;
      }
    }
    ADD_FAILURE() << "no " << *kinds.begin() << " frame in time";
    return wire::Envelope{};
  }

  // Reads frames until the session's output holds `needle` `times` times.
  bool until_text(std::string_view needle, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    while (count_of(text, needle) < times) {
      if (std::chrono::steady_clock::now() > deadline) break;
      auto frame = brain_.next();
      if (!frame) break;
      keep(*frame);
    }
    const bool seen = count_of(text, needle) >= times;
    EXPECT_TRUE(seen) << "waiting for \"" << needle << "\" in \"" << text << "\"";
    return seen;
  }

  std::string text;                    // the bytes of every output read, in order
  std::vector<std::uint64_t> seqs;     // their seqs
  std::vector<wire::Envelope> others;  // every frame that was not output

 private:
  void keep(const wire::Envelope& frame) {
    if (frame.kind != "output") {
      others.push_back(frame);
      return;
    }
    seqs.push_back(frame.payload.at("seq").get<std::uint64_t>());
    auto bytes = base::decode_b64(frame.payload.at("data_b64").get<std::string>());
    ASSERT_TRUE(bytes);
    text.append(bytes->begin(), bytes->end());
  }

  TestBrain& brain_;
};

}  // namespace yav::broker::testing
