/*
 * Tests how the node loads or creates its identity seed and admin token in a data directory. New
 * secrets are written as 0600 files and reused on later calls. An identity file of the wrong
 * length is replaced with a fresh seed. A token file is accepted when its trimmed text is valid
 * UTF-8 of at least 32 bytes; any other file is replaced with 64 lowercase hex characters.
 * Creation goes through a `.tmp` file: a link or stale file there is not followed, and a directory
 * there makes the call fail with the system's error text.
 */
#include "kzr/node/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kzr::node {
namespace {

namespace fs = std::filesystem;

class SecretsTest : public ::testing::Test {
 protected:
  // `mkdtemp` gives each test its own directory; EXPECT is used because gtest's ASSERT cannot run
  // in a constructor.
  SecretsTest() {
    std::string pattern = (fs::temp_directory_path() / "kzr-secrets-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  // The `error_code` overload keeps `remove_all` from throwing out of the destructor.
  ~SecretsTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void write(std::string_view name, std::string_view bytes) const {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  [[nodiscard]] std::string read(std::string_view name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  [[nodiscard]] unsigned mode(std::string_view name) const {
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0);
    // Keeps the permission bits (and setuid, setgid and sticky) and drops the file-type bits, so
    // results compare to 0600 or 0644.
    return st.st_mode & 07777;
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    // Sorted, since the order of `directory_iterator` is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
};

bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST_F(SecretsTest, FreshSecretsArePrivateAndReused) {
  const auto key = load_or_create_identity(dir);
  ASSERT_TRUE(key.has_value()) << key.error();
  const auto token = load_or_create_admin_token(dir);
  ASSERT_TRUE(token.has_value()) << token.error();

  EXPECT_EQ(names(), (std::vector<std::string>{"admin.token", "node_identity.key"}));
  const std::string seed = read(kIdentityFile);
  ASSERT_EQ(seed.size(), 32u);
  // The file holds the raw 32 seed bytes, compared one by one with the key's seed.
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), key->seed().begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  EXPECT_EQ(read(kAdminTokenFile), *token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_TRUE(is_lower_hex(*token));
  EXPECT_EQ(mode(kIdentityFile), 0600u);
  EXPECT_EQ(mode(kAdminTokenFile), 0600u);

  // A second call reads the existing files instead of creating new secrets.
  const auto again = load_or_create_identity(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->seed(), key->seed());
  EXPECT_EQ(crypto::public_key_of(*again), crypto::public_key_of(*key));
  EXPECT_EQ(load_or_create_admin_token(dir), token);
  EXPECT_EQ(read(kAdminTokenFile), *token);
}

TEST_F(SecretsTest, IdentityOfAnyOtherLengthIsReplaced) {
  std::vector<std::string> seeds;
  // 31 appears twice so that the same bad input still yields a seed different from every earlier
  // one.
  for (const size_t length : {size_t{0}, size_t{31}, size_t{33}, size_t{31}}) {
    SCOPED_TRACE(length);
    write(kIdentityFile, std::string(length, '\x07'));
    const auto key = load_or_create_identity(dir);
    ASSERT_TRUE(key.has_value());
    const std::string seed = read(kIdentityFile);
    ASSERT_EQ(seed.size(), 32u);
    EXPECT_EQ(mode(kIdentityFile), 0600u);
    // The new key is the one the file now holds, and a new one each time.
    crypto::Seed stored{};
    std::copy(seed.begin(), seed.end(), stored.begin());
    EXPECT_EQ(key->seed(), stored);
    EXPECT_EQ(std::find(seeds.begin(), seeds.end(), seed), seeds.end());
    seeds.push_back(seed);
  }
}

TEST_F(SecretsTest, IdentitySeedIsUsedAsItIs) {
  crypto::Seed seed{};
  // Bytes 1, 8, 15, … (i × 7 + 1) make a seed distinct from any fresh one.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string bytes(seed.begin(), seed.end());
  write(kIdentityFile, bytes);
  const auto key = load_or_create_identity(dir);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->seed(), seed);
  EXPECT_EQ(crypto::public_key_of(*key),
            crypto::public_key_of(crypto::signing_key_from_seed(seed)));
  // A valid identity file is left unchanged.
  EXPECT_EQ(read(kIdentityFile), bytes);
}

TEST_F(SecretsTest, TokenFileTable) {
  const std::string token40 = "ZZZZ-not-hex-!!-but-long-enough-40-chars";
  ASSERT_EQ(token40.size(), 40u);
  const std::string hex64(64, 'a');
  // When `kept` is empty, the test expects the file to be replaced by a new 64-character lowercase
  // hex token.
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> kept;  // the token when the file is accepted
  };
  // The table shows that whitespace is trimmed before checks, that 32 bytes is the shortest length
  // accepted, that hex is not required, and that malformed UTF-8 rejects the file even when it is
  // long enough.
  const Case cases[] = {
      {"line feed", hex64 + "\n", hex64},
      {"carriage return and line feed", hex64 + "\r\n", hex64},
      {"unicode spaces around", "\u3000\t" + token40 + "\u2028 ", token40},
      {"40 non-hex characters", token40, token40},
      {"exactly 32 bytes", std::string(32, 'x'), std::string(32, 'x')},
      {"31 characters", std::string(31, 'x'), std::nullopt},
      {"31 characters padded with spaces", "  " + std::string(31, 'x') + "\n\n", std::nullopt},
      {"invalid UTF-8", std::string(40, 'x') + "\xff", std::nullopt},
      {"overlong UTF-8", std::string(40, 'x') + "\xc0\xaf", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(kAdminTokenFile, c.content);
    const auto token = load_or_create_admin_token(dir);
    ASSERT_TRUE(token.has_value());
    if (c.kept) {
      EXPECT_EQ(*token, *c.kept);
      // An accepted file keeps its newline or padding because it is not rewritten.
      EXPECT_EQ(read(kAdminTokenFile), c.content);  // never rewritten
    } else {
      EXPECT_EQ(token->size(), 64u);
      EXPECT_TRUE(is_lower_hex(*token));
      EXPECT_EQ(read(kAdminTokenFile), *token);
      EXPECT_EQ(mode(kAdminTokenFile), 0600u);
    }
  }
}

// Only new tokens get 0600; an accepted existing file keeps its 0644 mode.
TEST_F(SecretsTest, ValidTokenKeepsItsMode) {
  write(kAdminTokenFile, std::string(40, 't'));
  fs::permissions(dir / kAdminTokenFile, fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(load_or_create_admin_token(dir).has_value());
  EXPECT_EQ(mode(kAdminTokenFile), 0644u);
}

TEST_F(SecretsTest, NewSecretNeverFollowsALinkOrKeepsAStaleTemporary) {
  // A link planted where the temporary file goes must not redirect the secret.
  const fs::path outside = dir / "outside";
  write("outside", "untouched");
  // A symlink at the temporary path points at another file, and a stale temporary sits beside it;
  // afterwards the target is unchanged and neither `.tmp` remains.
  fs::create_symlink(outside, dir / "admin.token.tmp");
  write("node_identity.key.tmp", "stale leftover of a crash");
  ASSERT_TRUE(load_or_create_admin_token(dir).has_value());
  ASSERT_TRUE(load_or_create_identity(dir).has_value());
  EXPECT_EQ(read("outside"), "untouched");
  EXPECT_EQ(names(), (std::vector<std::string>{"admin.token", "node_identity.key", "outside"}));
  EXPECT_EQ(mode(kAdminTokenFile), 0600u);
}

TEST_F(SecretsTest, WriteFailureGivesTheSystemText) {
  // A directory where the temporary file goes cannot be replaced, even by root.
  fs::create_directory(dir / "admin.token.tmp");
  fs::create_directory(dir / "node_identity.key.tmp");
  const auto token = load_or_create_admin_token(dir);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), "Is a directory (os error 21)");
  const auto key = load_or_create_identity(dir);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir / kAdminTokenFile));
  EXPECT_FALSE(fs::exists(dir / kIdentityFile));
}

TEST(TrimUnicodeSpace, TrimsBothEndsAndRefusesMalformedText) {
  // ASCII whitespace, the no-break space and the ideographic space are all trimmed, while the
  // inner space stays.
  EXPECT_EQ(trim_unicode_space(" \t\r\n a b \u00a0\u3000"), "a b");
  // Text that is all whitespace trims to an empty string, not to `nullopt`.
  EXPECT_EQ(trim_unicode_space("\u2003"), "");
  EXPECT_EQ(trim_unicode_space("\xed\xa0\x80"), std::nullopt);      // a surrogate
  EXPECT_EQ(trim_unicode_space("\xf4\x90\x80\x80"), std::nullopt);  // above U+10FFFF
  EXPECT_EQ(trim_unicode_space("abc\xe2\x82"), std::nullopt);       // cut short
}

}  // namespace
}  // namespace kzr::node
