/*
 * Pins down which texts the decimal parser accepts, which values the settings take when nothing is
 * configured, and when an InjectFloor takes and hands back input. The floor test is one sequence
 * on one object, so its expectations depend on the calls before them.
 */
#include "session/session_config.hpp"

#include <gtest/gtest.h>

#include "session/inject.hpp"

namespace yav::session {
namespace {

TEST(SessionConfig, DecimalNumbersAreReadStrictly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The two values around the 64-bit limit matter most: 2^64 - 1 is accepted, while 2^64 gives no
  // value instead of wrapping to 0.
  const Case cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"abc", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is no decimal digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    EXPECT_EQ(parse_decimal_u64(c.text), c.value);
  }
}

TEST(SessionConfig, UnsetVariablesGiveTheDefaults) {
  // This executable runs without either variable.
  EXPECT_EQ(input_queue_depth(), 4096u);
  EXPECT_EQ(inject_commit_deadline(), std::chrono::milliseconds(5000));
}

TEST(InjectFloor, BuffersOnlyWhileOpenAndClosesWithItsLastPop) {
  InjectFloor floor;
  const std::uint8_t a[] = {'a'};
  const std::uint8_t b[] = {'b', 'b'};
  EXPECT_FALSE(floor.buffer_if_open(a));
  EXPECT_EQ(floor.pop_or_close(), std::nullopt);

  floor.open();
  EXPECT_TRUE(floor.buffer_if_open(a));
  EXPECT_TRUE(floor.buffer_if_open(b));
  EXPECT_EQ(floor.pop_or_close(), (InputChunk{'a'}));
  EXPECT_TRUE(floor.is_open());
  EXPECT_EQ(floor.pop_or_close(), (InputChunk{'b', 'b'}));
  // Taking the last chunk leaves the floor open; only the next pop, which finds nothing, closes
  // it. Input arriving between the two is therefore still buffered.
  EXPECT_TRUE(floor.is_open());
  EXPECT_EQ(floor.pop_or_close(), std::nullopt);
  EXPECT_FALSE(floor.is_open());
  EXPECT_FALSE(floor.buffer_if_open(a));
}

}  // namespace
}  // namespace yav::session
