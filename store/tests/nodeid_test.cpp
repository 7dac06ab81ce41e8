/*
 * Covers what a node knows about itself: its epoch, its secret key and a label for its computer.
 * The epoch reader is lenient and turns anything it cannot parse into 0. The key loader is strict:
 * it creates a key only where no file exists, and reports an error rather than replace content it
 * cannot use. File tests work in fresh folders, the two default-path tests use the real locations
 * for this run, and the label test passes its inputs in directly.
 */
#include "store/nodeid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "store/perch.hpp"
#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;

// One above 2^64 - 1 gives 0 and is not cut down to the largest value. Since a missing or
// malformed file also gives 0, the number alone does not tell these apart from a stored 0.
TEST(Epoch, FileContents) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::uint64_t epoch;
  };
  const Case cases[] = {
      {"plain", "42", 42},
      {"spaces_and_line_break", "  42 \n", 42},
      {"largest", "18446744073709551615", 18446744073709551615ull},
      {"too_large", "18446744073709551616", 0},
      {"negative", "-1", 0},
      {"plus_sign", "+1", 0},
      {"fraction", "4.2", 0},
      {"empty", "", 0},
      {"inner_space", "4 2", 0},
      {"hex", "0x10", 0},
      {"leading_zero", "007", 7},
      {"not_utf8", "4\xff", 0},
      {"missing", std::nullopt, 0},
  };
  const fs::path dir = testing::fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (c.content) testing::spit(path, *c.content);
    // The path comes back in the result even when there is no file to read.
    EXPECT_EQ(read_epoch_at(path), (EpochFile{path, c.epoch}));
  }
}

TEST(Epoch, DefaultPathIsTheIdentityFolder) {
  const EpochFile file = read_epoch();
  EXPECT_EQ(file.path, epoch_path());
  // Holds only while the identity folder of the test run has no epoch above 0.
  EXPECT_EQ(epoch_value(file), 0u);
}

// Lowercase is also the form key_hex produces, so a loaded key can be compared with this text
// whatever case its file used.
const std::string kKeyHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

std::string upper(std::string text) {
  // toupper is defined only for unsigned char values and EOF, so a char that may be negative is
  // converted first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type and keeps the permission bits with set-id and sticky: a regular file's
  // 0100600 becomes 0600.
  return info.st_mode & 07777;
}

TEST(NodeKey, CreatedOnceThenReloaded) {
  const fs::path dir = testing::fresh_dir();
  // Neither "state" nor "identity" exists yet, so creating the key includes creating its folders.
  const fs::path path = dir / "state" / "identity" / "node.key";
  const auto created = load_or_create_node_key(path);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::string text = testing::slurp(path);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The key handed back must be the one that was stored, or the node would change its identity at
  // the next start.
  EXPECT_EQ(text, key_hex(proto::secret_key_bytes(*created)));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "state" / "identity"), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // Now the file exists, so this call takes the loading path. The unchanged text shows that
  // loading does not write.
  const auto reloaded = load_or_create_node_key(path);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_TRUE(*reloaded == *created);
  EXPECT_EQ(proto::public_key_hex(proto::public_key(*reloaded)),
            proto::public_key_hex(proto::public_key(*created)));
  EXPECT_EQ(testing::slurp(path), text);
}

TEST(NodeKey, FileContents) {
  using Kind = NodeKeyError::Kind;
  struct Case {
    const char* name;
    std::string content;
    std::optional<Kind> error;  // none: loads the key of kKeyHex
  };
  // Several bad texts are still 64 bytes long, so a length check alone would let them pass: "zz"
  // plus 62 digits, a two-byte letter plus 62, and 32 digits, a space and 31 more. White space is
  // trimmed only at the ends. An empty file counts as an invalid key, not as a missing one. Bytes
  // that are not UTF-8 fail earlier, as a read error, hence Io.
  const Case cases[] = {
      {"lowercase", kKeyHex, std::nullopt},
      {"uppercase", upper(kKeyHex), std::nullopt},
      {"line_break_after", kKeyHex + "\n", std::nullopt},
      {"white_space_around", " \t" + kKeyHex + "\r\n ", std::nullopt},
      {"63_chars", kKeyHex.substr(1), Kind::InvalidKey},
      {"65_chars", kKeyHex + "0", Kind::InvalidKey},
      {"zz", "zz" + kKeyHex.substr(2), Kind::InvalidKey},
      {"non_ascii", "\xc3\xa9" + kKeyHex.substr(2), Kind::InvalidKey},
      {"inner_space", kKeyHex.substr(0, 32) + " " + kKeyHex.substr(33), Kind::InvalidKey},
      {"empty", "", Kind::InvalidKey},
      {"not_utf8", "\xff" + kKeyHex.substr(1), Kind::Io},
  };
  const fs::path dir = testing::fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    testing::spit(path, c.content);
    const auto key = load_or_create_node_key(path);
    if (c.error) {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().kind, *c.error);
    } else {
      ASSERT_TRUE(key.has_value()) << key.error().display();
      EXPECT_EQ(key_hex(proto::secret_key_bytes(*key)), kKeyHex);
    }
    EXPECT_EQ(testing::slurp(path), c.content) << "the key file is never rewritten";
  }
}

TEST(NodeKey, Failures) {
  const fs::path dir = testing::fresh_dir();
  // A folder where the file should be cannot be read.
  fs::create_directories(dir / "node.key");
  // Something exists at the path, so this must end in an error and not in the creation of a new
  // key.
  const auto unreadable = load_or_create_node_key(dir / "node.key");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, NodeKeyError::Kind::Io);
  EXPECT_TRUE(unreadable.error().display().starts_with("node key io: "));

  // Its folder cannot be made.
  testing::spit(dir / "file", "x");
  const auto no_folder = load_or_create_node_key(dir / "file" / "identity" / "node.key");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, NodeKeyError::Kind::Io);
  // An invalid key has a fixed text with no detail, unlike the Io kind with its prefix above.
  EXPECT_EQ((NodeKeyError{NodeKeyError::Kind::InvalidKey, {}}).display(), "invalid node key");
}

TEST(NodeKey, HexHelpers) {
  // 0x00 and 0x0f show that each byte gives two digits, with leading zeros kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(key_hex(bytes), "000fabff");
  EXPECT_EQ(key_hex({}), "");
  const auto parsed = parse_key_hex(upper(kKeyHex));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(key_hex(*parsed), kKeyHex);
  // Both texts have the right length of 64. The parser itself trims nothing, so the white space
  // allowed around a key in a file is removed by the loader, and a sign is not taken as part of a
  // number.
  EXPECT_FALSE(parse_key_hex(" " + kKeyHex.substr(1)).has_value());
  EXPECT_FALSE(parse_key_hex("+" + kKeyHex.substr(1)).has_value());
}

TEST(NodeKey, DefaultPathIsTheIdentityFolder) {
  // The first call may create the key or find one from an earlier run; either way the second must
  // load the same one.
  const auto first = node_key();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(fs::exists(node_key_path()));
  const auto second = node_key();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*first == *second);
}

TEST(ComputerName, TheVariableThenTheHostName) {
  const std::string not_utf8 = "h\xff";
  // The kernel keeps at most 64 bytes of host name; a longer one passes through whole all the
  // same, so whatever bounds a label (a seed holder takes 256 bytes) sees all of it.
  const std::string long_name(300, 'h');
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // none: unset
    std::optional<std::string> host;      // none: the host name cannot be had
    std::optional<std::string> label;
    // Whether the host name was looked up at all: it must not be when the variable already gives a
    // label.
    bool host_asked;
  };
  // Trimming covers Unicode blanks too: the no-break space and the wide space around "box 7" go,
  // while the blank inside stays. Text that is blank or not UTF-8 counts as absent, so the
  // variable gives way to the host name, and an unusable host name leaves no label rather than an
  // empty one.
  const Case cases[] = {
      {"the variable wins", " \tPC-7 \n", "box", "PC-7", false},
      {"unset: the host name", std::nullopt, "box", "box", true},
      {"blank: the host name", "   ", "box", "box", true},
      {"empty: the host name", "", "box", "box", true},
      {"not UTF-8: the host name", not_utf8, "box", "box", true},
      {"the host name trimmed", std::nullopt, "\u00a0box 7\u3000", "box 7", true},
      {"a blank host name", std::nullopt, " \t", std::nullopt, true},
      {"an empty host name", std::nullopt, "", std::nullopt, true},
      {"a host name not UTF-8", std::nullopt, not_utf8, std::nullopt, true},
      {"no host name", std::nullopt, std::nullopt, std::nullopt, true},
      {"no host name and a blank variable", "  ", std::nullopt, std::nullopt, true},
      {"a long host name", std::nullopt, long_name, long_name, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    // The host name comes through a callback, which lets the test record the call and supply a
    // failure without touching the real host name.
    const auto label = computer_name_from(c.variable, [&] {
      asked = true;
      return c.host;
    });
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(asked, c.host_asked);
  }
}

}  // namespace
}  // namespace yav::store
