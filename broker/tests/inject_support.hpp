#pragma once

// A cat session whose endpoint injects through a translation binary written as a shell script,
// for the injection tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "broker/tests/session_support.hpp"

namespace yav::broker::testing {

// Writes an executable translation binary: a shell script that reads the broker's records line
// by line and answers with key commands.
inline std::string write_binary(std::string_view test, std::string_view body) {
  const auto path = fresh_dir(std::string(test) + "-binary") / "xlate";
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

inline base::Json endpoint_input(std::string_view endpoint, std::string_view text) {
  return base::Json{{"endpoint", std::string(endpoint)}, {"data_b64", b64(text)}};
}

// A cat session on a broker of its own whose translation binary is the script `body`, with
// one injection of "hello" under way once it is made.
struct InjectedSession {
  InjectedSession(std::string_view test, std::string_view endpoint, std::string_view body)
      : running(start_session_broker(test)), brain(running.socket), screen(brain) {
    base::Json spawn = sh_spawn("stty -echo; echo READY; exec cat", endpoint);
    spawn["translation_binary"] = write_binary(test, body);
    brain.send("spawn", spawn);
    id = screen.until("spawned")["session_id"].get<std::uint64_t>();
    EXPECT_TRUE(screen.until_text("READY"));
    brain.send("endpoint-input", endpoint_input(endpoint, "hello"));
    EXPECT_EQ(screen.until("endpoint-injected"),
              (base::Json{{"endpoint", std::string(endpoint)}, {"delivered", true}}));
  }
  ~InjectedSession() { brain.send("kill", base::Json{{"session_id", id}}); }

  RunningBroker running;
  TestBrain brain;
  Screen screen;
  std::uint64_t id = 0;
};

// Where `needle` first stands in the screen, or npos.
inline std::size_t at(const Screen& screen, std::string_view needle) {
  return screen.text.find(needle);
}

}  // namespace yav::broker::testing
