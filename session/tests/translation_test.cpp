/*
 * Exercises the key-name lookup, the JSON records in both directions and the life of a child
 * process, the last against shell scripts written to a temporary folder. The pure functions are
 * checked mostly through tables of cases. The process tests mostly go through start(), which
 * spawns a script and keeps the receiving end of its commands; what a script prints reaches the
 * test only through the reader thread and that channel. Receives are bounded by kBound, so a
 * silent script fails a test rather than hanging it there.
 */
#include "session/translation.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace yav::session {
namespace {

using namespace std::chrono_literals;
// Limit for a single receive, so a loop of receives may wait this long more than once.
constexpr auto kBound = 10s;

TEST(KeyNameBytes, NamedKeysControlCombinationsAndSingleCharacters) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
  };
  // The NUL results are built as std::string(1, '\0') because the literal "\0" would convert to an
  // empty string.
  const Case cases[] = {
      {"enter", "\r"},
      {"Return", "\r"},
      {" CR ", "\r"},
      {"newline", "\n"},
      {"LF", "\n"},
      {"tab", "\t"},
      {"esc", "\x1b"},
      {"Escape", "\x1b"},
      {"backspace", "\x7f"},
      {"bs", "\x7f"},
      {"space", " "},
      {"up", "\x1b[A"},
      {"down", "\x1b[B"},
      {"right", "\x1b[C"},
      {"left", "\x1b[D"},
      {"home", "\x1b[H"},
      {"end", "\x1b[F"},
      {"PageUp", "\x1b[5~"},
      {"pgup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"},
      {"PGDN", "\x1b[6~"},
      {"delete", "\x1b[3~"},
      {"del", "\x1b[3~"},
      {"insert", "\x1b[2~"},
      {"ins", "\x1b[2~"},
      {"ctrl+c", "\x03"},
      {"Ctrl+A", "\x01"},
      {"ctrl+z", "\x1a"},
      {"c-x", "\x18"},
      {"C-Space", std::string(1, '\0')},
      {"ctrl+@", std::string(1, '\0')},
      {"ctrl+[", "\x1b"},
      {"ctrl+\\", "\x1c"},
      {"ctrl+]", "\x1d"},
      {"ctrl+^", "\x1e"},
      {"ctrl+_", "\x1f"},
      {"ctrl+?", "\x7f"},
      {"ctrl+", std::nullopt},    // empty rest
      {"ctrl+ab", std::nullopt},  // longer rest
      {"ctrl+1", std::nullopt},   // another character
      {"c-", std::nullopt},       // a control prefix is never a plain character
      {"A", "A"},                 // one character keeps its case
      {"c", "c"},
      {" x ", "x"},
      {"\xc3\xa9", "\xc3\xa9"},          // é: two bytes
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // €: three bytes
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x80\x83z\xe2\x80\x83", "z"},  // trimmed of Unicode white space (em space)
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ab", std::nullopt},
      {"f1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_name_bytes(c.name), c.bytes);
  }
}

TEST(CtrlKeyByte, LettersAndPunctuation) {
  // A letter gives its position in the alphabet: "a" is 1 and "z" is 26, which is 0x1A.
  EXPECT_EQ(ctrl_key_byte("a"), 0x01);
  EXPECT_EQ(ctrl_key_byte("z"), 0x1A);
  EXPECT_EQ(ctrl_key_byte("space"), 0x00);
  EXPECT_EQ(ctrl_key_byte("A"), std::nullopt);  // the caller lower-cases first
  EXPECT_EQ(ctrl_key_byte(""), std::nullopt);
}

TEST(DecodeKeyCmd, VariantsAreTriedInOrder) {
  struct Case {
    const char* line;
    std::optional<KeyCmd> command;  // none: the no-variant error
  };
  // For delays, 2^64 - 1 is the largest value accepted. The values -1, 1.5, 1e3 and 2^64 are valid
  // JSON numbers but not unsigned 64-bit integers, so they must end in the no-variant error and
  // not in a reader error.
  const Case cases[] = {
      {R"({"key":"enter"})", KeyCmdKey{"enter"}},
      {R"({"text":"hi there"})", KeyCmdText{"hi there"}},
      {R"({"delay_ms":250})", KeyCmdDelay{250}},
      {R"({"delay_ms":18446744073709551615})", KeyCmdDelay{18446744073709551615ull}},
      {R"({"commit":true})", KeyCmdCommit{true}},
      {R"({"commit":false})", KeyCmdCommit{false}},
      {R"({"key":"a","text":"b"})", KeyCmdKey{"a"}},
      {R"({"text":"b","key":"a"})", KeyCmdKey{"a"}},
      {R"({"key":5,"text":"b"})", KeyCmdText{"b"}},  // a Key with a wrong type falls through
      {R"({"key":"a","key":"b","text":"t"})", KeyCmdText{"t"}},  // a field twice fails Key only
      {R"({"key":"a","extra":[1,{"key":2}]})", KeyCmdKey{"a"}},
      {R"({"delay_ms":-1})", std::nullopt},
      {R"({"delay_ms":1.5})", std::nullopt},
      {R"({"delay_ms":1e3})", std::nullopt},
      {R"({"delay_ms":18446744073709551616})", std::nullopt},
      {R"({"commit":1})", std::nullopt},
      {R"({"key":null})", std::nullopt},
      {R"({"delay_ms":5,"delay_ms":6})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"(["enter"])", std::nullopt},
      {R"("enter")", std::nullopt},
      {R"(42)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = decode_key_cmd(c.line);
    if (c.command) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.command);
    } else {
      // The exact text shows that the line was read as JSON and that only its shape was refused.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "data did not match any variant of untagged enum KeyCmd");
    }
  }
}

TEST(DecodeKeyCmd, InvalidJsonCarriesTheReadersMessage) {
  // The brackets balance, so this is refused for its depth alone.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A leading byte order mark and text after a complete object are refused as well, even though
  // the object itself would decode.
  for (std::string line :
       {std::string("not json"), std::string("{\"key\":"), std::string("{\"key\":\"a\"} trailing"),
        std::string("\xef\xbb\xbf{\"key\":\"a\"}"), deep}) {
    SCOPED_TRACE(line);
    auto got = decode_key_cmd(line);
    ASSERT_FALSE(got);
    // The wording belongs to the JSON reader, so the test asks only that it is not empty and not
    // the mismatch text.
    EXPECT_NE(got.error(), "data did not match any variant of untagged enum KeyCmd");
    EXPECT_FALSE(got.error().empty());
  }
}

TEST(EncodeToBinary, RecordsAreTaggedByTypeWithFieldsInOrder) {
  EXPECT_EQ(encode_to_binary(ToBinaryInit{"ep-1", "box"}),
            R"({"type":"init","endpoint_id":"ep-1","node":"box"})");
  EXPECT_EQ(encode_to_binary(ToBinaryEvent{"say \"hi\"\n"}),
            R"({"type":"event","envelope":"say \"hi\"\n"})");
  EXPECT_EQ(encode_to_binary(ToBinaryInput{}), R"({"type":"input"})");
  // The literals are split after \xff and \xbd because a hex escape takes in all hex digits that
  // follow it, and the "b" would become part of the number. The lone byte 0xFF has to come out as
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(encode_to_binary(ToBinaryEvent{"a\xff"
                                           "b"}),
            "{\"type\":\"event\",\"envelope\":\"a\xef\xbf\xbd"
            "b\"}");
}

// A folder of fake translation binaries, each a small shell script.
class FakeBinaries : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and it
    // holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "yav-xlate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    const auto path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement. The script is thus
    // completely written before it is started, and no writer of this process still has it open,
    // which could make the exec fail with "text file busy".
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A script creates this file to show how far it ran.
  std::string marker() const { return (dir_ / "marker").string(); }

  // The receiver is kept next to the binary because the reader ends once a send finds the receiver
  // gone.
  struct Running {
    std::shared_ptr<TranslationBinary> binary;
    base::Receiver<KeyCmd> commands;
  };
  Running start(const std::string& path) {
    auto [tx, rx] = base::unbounded_channel<KeyCmd>();
    auto binary = spawn_translation_binary(path, std::move(tx));
    // A failed start is only recorded here and gives a null binary, so callers assert
    // `running.binary` before they use it. The error text is evaluated only on failure, when there
    // is an error to read.
    EXPECT_TRUE(binary) << binary.error().text;
    return {binary ? *binary : nullptr, std::move(rx)};
  }

  std::filesystem::path dir_;
};

TEST_F(FakeBinaries, RecordsGoInAndKeyCommandsComeOut) {
  // Answers an init record with one key command, and an event with a line that is not JSON
  // followed by three commands. The bad line comes first, so receiving the others shows that the
  // reader carried on after it.
  auto path = script("xlate", R"(while IFS= read -r line; do
  case "$line" in
    *'"type":"init"'*) printf '%s\n' '{"key":"ctrl+c"}' ;;
    *'"type":"event"'*) printf '%s\n' 'not json' '{"text":"hi"}' '{"delay_ms":5}' '{"commit":true}' ;;
  esac
done
)");
  auto running = start(path);
  ASSERT_TRUE(running.binary);
  EXPECT_GT(running.binary->pid(), 0u);

  ASSERT_TRUE(send_to_binary(*running.binary, ToBinaryInit{"ep", "node"}));
  auto first = running.commands.recv_timeout(kBound);
  ASSERT_TRUE(first.item);
  ASSERT_TRUE(std::holds_alternative<KeyCmdKey>(*first.item));
  EXPECT_EQ(key_name_bytes(std::get<KeyCmdKey>(*first.item).key), "\x03");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(send_to_binary(*running.binary, ToBinaryEvent{"hello"}));
  std::vector<KeyCmd> got;
  while (got.size() < 3) {
    auto next = running.commands.recv_timeout(kBound);
    if (!next.item) break;
    got.push_back(*next.item);
  }
  // The reader handles lines in order on one thread, so once the later commands have arrived the
  // report about the bad line has already been written.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<KeyCmd>{KeyCmdText{"hi"}, KeyCmdDelay{5}, KeyCmdCommit{true}}));
  // Between this prefix and the quoted line stands the JSON reader's own message, which is not
  // fixed here.
  EXPECT_TRUE(err.starts_with("TRANSLATION_BIN_BAD_LINE: ")) << err;
  EXPECT_TRUE(err.ends_with(": not json\n")) << err;

  terminate_binary(*running.binary);
  EXPECT_TRUE(send_to_binary(*running.binary, ToBinaryInput{}));  // closed stdin: a no-op
}

TEST_F(FakeBinaries, LinesAreTrimmedBlankLinesSkippedAndALastUnterminatedLineRead) {
  // In order, the output is a padded command ending in CRLF, an empty line, a line of blanks
  // ending in CRLF, and a command with no line end at all.
  auto path = script("xlate", R"(printf '  {"key":"tab"}  \r\n\n   \r\n{"text":"end"}')"
                              "\n");
  auto running = start(path);
  ASSERT_TRUE(running.binary);
  std::vector<KeyCmd> got;
  for (;;) {
    auto next = running.commands.recv_timeout(kBound);
    // The expected end is the disconnect that follows the script's exit, when the reader drops its
    // sender. A timeout also has no item but fails the status check.
    if (!next.item) {
      EXPECT_EQ(next.status, base::RecvStatus::disconnected);
      break;
    }
    got.push_back(*next.item);
  }
  EXPECT_EQ(got, (std::vector<KeyCmd>{KeyCmdKey{"tab"}, KeyCmdText{"end"}}));
  terminate_binary(*running.binary);
}

TEST_F(FakeBinaries, ALineThatIsNotUtf8EndsTheReader) {
  // \377 is the byte 0xFF, which never occurs in UTF-8. The cat keeps the script running until its
  // stdin closes, so the disconnect below cannot come from the end of the output; it also lets the
  // script leave within the grace afterwards.
  auto path = script("xlate", R"(printf '{"key":"a"}\n\377\n{"key":"b"}\n'; cat >/dev/null)"
                              "\n");
  auto running = start(path);
  ASSERT_TRUE(running.binary);
  auto first = running.commands.recv_timeout(kBound);
  ASSERT_TRUE(first.item);
  EXPECT_EQ(*first.item, KeyCmd(KeyCmdKey{"a"}));
  // The reader ends at the bad line and drops its sender, though the binary still runs.
  EXPECT_EQ(running.commands.recv_timeout(kBound).status, base::RecvStatus::disconnected);
  terminate_binary(*running.binary);
}

TEST_F(FakeBinaries, ABinaryThatExitsOnEndOfInputIsNotKilled) {
  // Says it is reading before it reads, and reads and exits with builtins only, so that what is
  // left after the end of its input is far shorter than the grace however slow its start was.
  auto path = script("xlate",
                     "printf '%s\\n' '{\"key\":\"up\"}'\nwhile read -r line; do :; done\n"
                     "echo clean > '" +
                         marker() + "'\n");
  auto running = start(path);
  ASSERT_TRUE(running.binary);
  ASSERT_TRUE(running.commands.recv_timeout(kBound).item);
  const auto start = std::chrono::steady_clock::now();
  terminate_binary(*running.binary);
  const auto took = std::chrono::steady_clock::now() - start;
  // A kill comes only after the full grace, so a shorter time means that the child left by itself.
  // The marker, written after the read loop, confirms it.
  EXPECT_LT(took, kTerminateGrace);
  EXPECT_TRUE(std::filesystem::exists(marker()));  // it ran to its end
  terminate_binary(*running.binary);               // a second call does nothing
}

TEST_F(FakeBinaries, ABinaryThatIgnoresEndOfInputIsKilledAfterTheGrace) {
  // With exec, sleep replaces the shell, so the kill reaches the process that holds stdout. A
  // sleep run as the shell's child would survive the kill and keep the pipe open beyond kBound.
  auto path = script("xlate", "exec sleep 60\n");  // never reads its input
  auto running = start(path);
  ASSERT_TRUE(running.binary);
  const auto start = std::chrono::steady_clock::now();
  terminate_binary(*running.binary);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the child was given its whole grace; the upper one leaves 5 s for a
  // slow machine.
  EXPECT_GE(took, kTerminateGrace);
  EXPECT_LT(took, kTerminateGrace + 5s);
  // Killed: its stdout closed with it, so the reader has ended.
  EXPECT_EQ(running.commands.recv_timeout(kBound).status, base::RecvStatus::disconnected);
}

TEST_F(FakeBinaries, AProgramThatCannotBeStartedIsAnError) {
  auto [tx, rx] = base::unbounded_channel<KeyCmd>();
  // A path with a slash and a bare name are looked up differently, the second through PATH, yet
  // both must report not_found. Passing `tx` as an lvalue leaves it usable for the second attempt.
  auto missing = spawn_translation_binary((dir_ / "missing").string(), tx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::IoErrorKind::not_found);
  auto bare = spawn_translation_binary("yav-no-such-translation-binary", tx);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, base::IoErrorKind::not_found);
}

}  // namespace
}  // namespace yav::session
