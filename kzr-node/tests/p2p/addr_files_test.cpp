/*
 * Tests the text of the address book files and their save and load. write_addr_infos and
 * read_addr_infos turn AddrInfo records into a JSON array and back, and write_address_texts and
 * read_address_texts do the same for anchor lists; the written bytes are pinned by length,
 * SHA3-256 digest and a spelled-out layout. Reading takes records as objects or as seven-element
 * arrays, and errors carry a path and text that json_error_fmt extends with line and column.
 * save_address_book writes peers.json and anchors.json from a PeerTable into a directory, and
 * load_address_book fills another table from them.
 */
#include "kzr/node/p2p/addr_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kzr/crypto/hash.h"
#include "kzr/node/p2p/peer_table.h"

namespace kzr::node::p2p {
namespace {

using Texts = std::vector<std::string>;

// A digest pins every byte of a written text without spelling the text out in each test.
std::string sha3_hex(std::string_view text) {
  return crypto::sha3_256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).to_hex();
}

// The first record leaves last_try, last_success and failures unset, which the layout test shows
// written as 0; the second uses the u64 and u32 maxima to check that full-range numbers
// round-trip.
const std::vector<AddrInfo>& two_records() {
  static const std::vector<AddrInfo> records = {
      {.addr = "1.2.3.4:39330", .source = "manual", .group = "v4:1.2", .added = 100},
      {.addr = "[2001:db8::1]:39330",
       .source = "v4:8.8",
       .group = "v6:2001:db8",
       .added = 1,
       .last_try = std::numeric_limits<uint64_t>::max(),
       .last_success = 2,
       .failures = std::numeric_limits<uint32_t>::max()},
  };
  return records;
}

TEST(AddrFileText, WritesTheKnownText) {
  const std::string text = write_addr_infos(two_records());
  // Same bytes as the layout spelled out in FollowsTheFileTextLayout.
  EXPECT_EQ(text.size(), 365u);
  EXPECT_EQ(sha3_hex(text), "1275f64b81228d54cef54f01ba51789035b71243abce20d09b8edd2f42a48599");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"addr\": \"1.2.3.4:39330\",\n    \"source\""));
  EXPECT_TRUE(text.ends_with("\"failures\": 4294967295\n  }\n]"));

  const Texts anchors = {"127.0.0.1:39330", "[::1]:29330"};
  const std::string anchor_text = write_address_texts(anchors);
  EXPECT_EQ(anchor_text.size(), 40u);
  EXPECT_EQ(sha3_hex(anchor_text),
            "b5f52c7b9328f9f6aedc405d33bf759bfae1fb936192f6ab40c0e86cc65e7c77");

  // Empty lists are written as "[]" with no inner line break.
  EXPECT_EQ(write_addr_infos({}), "[]");
  EXPECT_EQ(write_address_texts({}), "[]");
  // Characters outside ASCII stay UTF-8.
  const AddrInfo odd{.addr = "1.2.3.4:1", .source = "caf\xc3\xa9", .group = "v4:1.2"};
  EXPECT_NE(write_addr_infos({&odd, 1}).find("\"caf\xc3\xa9\""), std::string::npos);
}

// The layout written out from the record and list rules: two-space indentation, members in
// declaration order, ": " after each key, no final line break.
TEST(AddrFileText, FollowsTheFileTextLayout) {
  EXPECT_EQ(write_addr_infos(two_records()), R"([
  {
    "addr": "1.2.3.4:39330",
    "source": "manual",
    "group": "v4:1.2",
    "added": 100,
    "last_try": 0,
    "last_success": 0,
    "failures": 0
  },
  {
    "addr": "[2001:db8::1]:39330",
    "source": "v4:8.8",
    "group": "v6:2001:db8",
    "added": 1,
    "last_try": 18446744073709551615,
    "last_success": 2,
    "failures": 4294967295
  }
])");
}

TEST(AddrFileText, ReadsBackWhatItWrites) {
  // The round trip must restore every field, including both maxima of the second record.
  const auto back = read_addr_infos(write_addr_infos(two_records()));
  ASSERT_TRUE(back.has_value()) << json_error_fmt(back.error());
  EXPECT_EQ(*back, two_records());
  const Texts anchors = {"127.0.0.1:39330", "[::1]:29330"};
  EXPECT_EQ(read_address_texts(write_address_texts(anchors)), anchors);
  EXPECT_EQ(read_addr_infos("[]"), std::vector<AddrInfo>{});
}

TEST(AddrFileText, ReadsArraysAndSkipsUnknownKeys) {
  // Array records are positional in declaration order; object records take keys in any order, and
  // unknown keys are skipped with their nested values, so the inner "addr": 2 is ignored.
  const auto records = read_addr_infos(R"([
    ["1.2.3.4:1", "manual", "v4:1.2", 5, 6, 7, 8],
    {"failures": 1, "extra": {"a": [1, {"addr": 2}], "b": null}, "last_success": 2,
     "last_try": 3, "added": 4, "group": "g", "source": "s", "more": [], "addr": "a"}
  ])");
  ASSERT_TRUE(records.has_value()) << json_error_fmt(records.error());
  EXPECT_EQ(*records, (std::vector<AddrInfo>{{"1.2.3.4:1", "manual", "v4:1.2", 5, 6, 7, 8},
                                             {"a", "s", "g", 4, 3, 2, 1}}));
}

// path is empty for errors about a whole record, the member name for an object field, and "[n]"
// for the nth element of an array record.
TEST(AddrFileText, RefusesMalformedRecords) {
  const std::string good =
      R"("addr": "a", "source": "s", "group": "g", "added": 1, "last_try": 2, "last_success": 3)";
  const struct {
    std::string text;
    std::string_view path;
    std::string_view error;
  } cases[] = {
      {"[{" + good + "}]", "", "missing field `failures`"},
      {"[{" + good + R"(, "failures": 1, "added": 1})", "", "duplicate field `added`"},
      {"[{" + good + R"(, "failures": -1}])", "failures",
       "invalid value: integer `-1`, expected u32"},
      {"[{" + good + R"(, "failures": 1.5}])", "failures",
       "invalid type: floating point `1.5`, expected u32"},
      {"[{" + good + R"(, "failures": 4294967296}])", "failures",
       "invalid value: integer `4294967296`, expected u32"},
      {"[{" + good + R"(, "failures": "1"}])", "failures",
       "invalid type: string \"1\", expected u32"},
      {"[{" + good + R"(, "failures": 1e0}])", "failures",
       "invalid type: floating point `1.0`, expected u32"},
      {"[{" + good + R"(, "failures": null}])", "failures", "invalid type: null, expected u32"},
      {R"([["a", "s", "g", 1, 2, 18446744073709551616, 0]])", "[5]",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"([["a", "s", "g", 1, 2, 3]])", "",
       "invalid length 6, expected struct AddrInfo with 7 elements"},
      {R"([["a", "s", ["g"], 1, 2, 3, 4]])", "[2]", "invalid type: sequence, expected a string"},
      {R"([[1, "s", "g", 1, 2, 3, 4]])", "[0]", "invalid type: integer `1`, expected a string"},
      {R"({"addr": "a"})", "", "invalid type: map, expected a sequence"},
      {R"("x")", "", "invalid type: string \"x\", expected a sequence"},
      {R"([true])", "", "invalid type: boolean `true`, expected struct AddrInfo"},
  };
  for (const auto& c : cases) {
    const auto result = read_addr_infos(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_FALSE(result.error().syntax()) << c.text;
    EXPECT_EQ(result.error().path, c.path) << c.text;
    EXPECT_EQ(result.error().text, c.error) << c.text;
  }
  EXPECT_EQ(json_error_fmt(read_addr_infos("{}").error()),
            "invalid type: map, expected a sequence at line 1 column 1");
  // Surplus values of a record, like anything else that is not JSON, are syntax faults.
  for (const std::string_view text : {"", "[", "[{\"addr\": \"a\"", "[] []", "[{\"addr\": }]",
                                      "nul", R"([["a", "s", "g", 1, 2, 3, 0, 9]])"}) {
    const auto result = read_addr_infos(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_TRUE(result.error().syntax()) << text;
  }
}

TEST(AddrFileText, AnchorTextsAreAnArrayOfStrings) {
  EXPECT_EQ(read_address_texts(R"(["a", "b"])"), (Texts{"a", "b"}));
  EXPECT_EQ(read_address_texts("[]"), Texts{});
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"a": "b"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"(["a", 1])", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"(["a", ["b"]])", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"(["a", {}])", "invalid type: map, expected a string at line 1 column 7"},
      {R"(7)", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
  };
  for (const auto& c : cases) {
    const auto result = read_address_texts(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(json_error_fmt(result.error()), c.error) << c.text;
  }
}

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory, so
  // pattern becomes the real path; it throws rather than return without a directory.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kzr-addr-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Not copyable, so only one object removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Errors during removal are ignored so that the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes exact for the size and digest checks.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream writes the text and closes at the end of this statement, so the file is
  // complete when the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

constexpr uint64_t kNow = 1'700'000'000;

class AddrBookFiles : public ::testing::Test {
 protected:
  // A connected peer; only its direction and address matter here.
  void add_peer(PeerTable& into, uint64_t id, std::string_view address, bool inbound) {
    // The address must parse, because the result is dereferenced without a check.
    PeerEntry entry{.id = id, .addr = *network::parse_socket_addr(address), .inbound = inbound};
    into.lock()->peers.emplace(id, std::move(entry));
  }
  std::vector<AddrInfo> book_of(PeerTable& of) {
    std::vector<AddrInfo> out;
    for (const auto& [_, info] : of.lock()->addrman.entries()) out.push_back(info);
    // Sorting by address makes the comparison independent of the order entries() yields.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
    return out;
  }
  AddrBookLoaded load_into_fresh() { return load_address_book(loaded, dir.path()); }

  TempDir dir;
  // The two tables read different times, so records added while loading carry kNow + 1 and can be
  // told apart from saved ones.
  PeerTable table{[] { return kNow; }};
  PeerTable loaded{[] { return kNow + 1; }};
};

TEST_F(AddrBookFiles, SavesTheKnownTextsAndLoadsThemBack) {
  // Only these two records enter the book; the peers added next are connections, not book entries,
  // which is why peers.json matches the two-record text.
  for (const AddrInfo& info : two_records()) table.lock()->addrman.put(info);
  add_peer(table, 1, "127.0.0.1:39330", false);
  add_peer(table, 2, "[::1]:29330", false);
  // Peer 3 is inbound and does not become an anchor.
  add_peer(table, 3, "8.8.8.8:1", true);
  ASSERT_TRUE(save_address_book(table, dir.path()).has_value());

  const std::string peers = read_file(dir.path() / "peers.json");
  EXPECT_EQ(peers.size(), 365u);
  EXPECT_EQ(sha3_hex(peers), "1275f64b81228d54cef54f01ba51789035b71243abce20d09b8edd2f42a48599");
  // Anchors follow the table's own order, which is unspecified.
  const std::string anchors = read_file(dir.path() / "anchors.json");
  const Texts one_order = {"127.0.0.1:39330", "[::1]:29330"};
  const Texts other_order = {"[::1]:29330", "127.0.0.1:39330"};
  EXPECT_TRUE(anchors == write_address_texts(one_order) ||
              anchors == write_address_texts(other_order))
      << anchors;
  if (anchors == write_address_texts(one_order)) {
    EXPECT_EQ(sha3_hex(anchors),
              "b5f52c7b9328f9f6aedc405d33bf759bfae1fb936192f6ab40c0e86cc65e7c77");
  }
  // No .tmp file remains beside either written file after a save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "peers.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "anchors.json.tmp"));

  // Loading restores every field; the anchors are kept as stored and offered as "manual".
  const AddrBookLoaded counts = load_into_fresh();
  // 4 entries are the two saved records plus the two anchors, which are added to the book with
  // source "manual" and a "local:" group.
  EXPECT_EQ(counts, (AddrBookLoaded{.entries = 4, .anchors = 2}));
  std::vector<AddrInfo> expected = two_records();
  expected.push_back({.addr = "127.0.0.1:39330",
                      .source = "manual",
                      .group = "local:127.0.0.1:39330",
                      .added = kNow + 1});
  expected.push_back(
      {.addr = "[::1]:29330", .source = "manual", .group = "local:[::1]:29330", .added = kNow + 1});
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.addr < b.addr; });
  EXPECT_EQ(book_of(loaded), expected);
  auto anchors_loaded = loaded.lock()->anchors;
  std::sort(anchors_loaded.begin(), anchors_loaded.end());
  EXPECT_EQ(anchors_loaded, one_order);
}

TEST_F(AddrBookFiles, EmptyBookIsTwoCharacters) {
  ASSERT_TRUE(save_address_book(table, dir.path()).has_value());
  EXPECT_EQ(read_file(dir.path() / "peers.json"), "[]");
  // With no outbound peers there is no anchors.json to write.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "anchors.json"));
  EXPECT_EQ(load_into_fresh(), (AddrBookLoaded{.entries = 0, .anchors = 0}));
}

TEST_F(AddrBookFiles, WithoutOutboundPeersTheOldAnchorsStay) {
  write_file(dir.path() / "anchors.json", "[\"1.1.1.1:1\"]");
  add_peer(table, 1, "8.8.8.8:1", true);
  ASSERT_TRUE(table.lock()->addrman.add("9.9.9.9:9", "manual", kNow));
  ASSERT_TRUE(save_address_book(table, dir.path()).has_value());
  EXPECT_EQ(read_file(dir.path() / "anchors.json"), "[\"1.1.1.1:1\"]");
  // The book holds only the one added address; the inbound peer adds nothing.
  EXPECT_EQ(read_addr_infos(read_file(dir.path() / "peers.json"))->size(), 1u);

  // At most four outbound peers become anchors.
  for (uint64_t id = 2; id <= 7; ++id) add_peer(table, id, fmt::format("8.8.8.{}:1", id), false);
  ASSERT_TRUE(save_address_book(table, dir.path()).has_value());
  EXPECT_EQ(read_address_texts(read_file(dir.path() / "anchors.json"))->size(), 4u);
}

// Any parse fault empties the whole load, even valid records after a bad one; only a record whose
// address does not parse, such as one without a port, is dropped alone.
TEST_F(AddrBookFiles, MalformedPeersFilesLoadAnEmptyBook) {
  const std::string good =
      R"("addr": "1.2.3.4:1", "source": "s", "group": "g", "added": 1, "last_try": 2, "last_success": 3)";
  const struct {
    std::string_view name;
    std::string text;
    size_t entries;
  } cases[] = {
      {"objects", "[{" + good + R"(, "failures": 4}])", 1},
      {"arrays", R"([["1.2.3.4:1", "s", "g", 1, 2, 3, 4], ["[::1]:2", "s", "g", 1, 2, 3, 4]])", 2},
      {"a record that is no address is dropped alone",
       R"([["1.2.3.4", "s", "g", 1, 2, 3, 4], ["[::1]:2", "s", "g", 1, 2, 3, 4]])", 1},
      {"first record without failures", "[{" + good + R"(}, ["5.6.7.8:1", "s", "g", 1, 2, 3, 4]])",
       0},
      {"repeated key", "[{" + good + R"(, "failures": 4, "source": "t"}])", 0},
      {"negative number", "[{" + good + R"(, "failures": -1}])", 0},
      {"fraction", "[{" + good + R"(, "failures": 1.5}])", 0},
      {"not JSON", "[{", 0},
      {"an object", "{}", 0},
  };
  for (const auto& c : cases) {
    TempDir here;
    write_file(here.path() / "peers.json", c.text);
    PeerTable fresh([] { return kNow; });
    EXPECT_EQ(load_address_book(fresh, here.path()).entries, c.entries) << c.name;
  }
}

TEST_F(AddrBookFiles, LoadingCanonicalisesBypassesLimitsAndStopsAtOneThousand) {
  std::vector<AddrInfo> records;
  // 1001 records of one public group and source, far beyond the book's limits for new
  // addresses; the last one is dropped.
  for (int i = 0; i < 1001; ++i) {
    records.push_back({.addr = fmt::format("8.8.{}.{}:1", i / 250, i % 250),
                       .source = "v4:1.1",
                       .group = "stale",
                       .added = static_cast<uint64_t>(i)});
  }
  records[0].addr = "[0:0::FFFF:8.8.0.0]:1";  // stored in another spelling
  write_file(dir.path() / "peers.json", write_addr_infos(records));

  // The stored group and source would exceed the book's limits for new addresses, yet 1000 records
  // load; only the 1001st is dropped.
  EXPECT_EQ(load_into_fresh().entries, 1000u);
  const auto locked = loaded.lock();
  const AddrInfo* first = locked->addrman.find("[::ffff:8.8.0.0]:1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->group, "v4:8.8");
  EXPECT_EQ(first->source, "v4:1.1");
  EXPECT_NE(locked->addrman.find("8.8.3.249:1"), nullptr);  // record 999
  EXPECT_EQ(locked->addrman.find("8.8.4.0:1"), nullptr);    // record 1000
}

TEST_F(AddrBookFiles, KeepsTheFirstFourAnchorsThatParse) {
  write_file(
      dir.path() / "anchors.json",
      R"(["bad", "[0:0::1]:7", "8.8.8.1:1", "8.8.8.2:1", "8.8.8.3:1", "8.8.8.4:1", "8.8.8.5:1"])");
  EXPECT_EQ(load_into_fresh(), (AddrBookLoaded{.entries = 4, .anchors = 4}));
  const auto locked = loaded.lock();
  // The anchor list keeps the text as stored, while the book holds the address in canonical form.
  EXPECT_EQ(locked->anchors, (Texts{"[0:0::1]:7", "8.8.8.1:1", "8.8.8.2:1", "8.8.8.3:1"}));
  ASSERT_NE(locked->addrman.find("[::1]:7"), nullptr);
  EXPECT_EQ(locked->addrman.find("[::1]:7")->source, "manual");
  EXPECT_EQ(locked->addrman.find("8.8.8.4:1"), nullptr);

  // A single non-string element rejects the whole file, including the valid address before it.
  write_file(dir.path() / "anchors.json", R"(["8.8.8.1:1", 5])");
  PeerTable fresh([] { return kNow; });
  EXPECT_EQ(load_address_book(fresh, dir.path()).anchors, 0u);
}

TEST_F(AddrBookFiles, AddAddressLockedOffersAManualAddress) {
  // The address is stored in canonical form and grouped as IPv4; the unparsable "garbage" adds
  // nothing.
  add_address_locked(table, "[::FFFF:8.8.8.8]:5");
  add_address_locked(table, "garbage");
  EXPECT_EQ(
      book_of(table),
      (std::vector<AddrInfo>{
          {.addr = "[::ffff:8.8.8.8]:5", .source = "manual", .group = "v4:8.8", .added = kNow}}));
}

TEST_F(AddrBookFiles, SaveFailuresAreReturned) {
  const auto missing = save_address_book(table, dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  // A directory that does not exist is reported as the operating system's error text.
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  // A failing peers.json ends the save before anchors.json.
  add_peer(table, 1, "8.8.8.8:1", false);
  // A non-empty directory named peers.json cannot be replaced by the file, so the save fails at
  // its first write.
  std::filesystem::create_directory(dir.path() / "peers.json");
  write_file(dir.path() / "peers.json" / "keep", "x");
  write_file(dir.path() / "anchors.json", "[]");
  EXPECT_FALSE(save_address_book(table, dir.path()).has_value());
  // anchors.json is unchanged, which shows that the failed peers.json write ended the save first.
  EXPECT_EQ(read_file(dir.path() / "anchors.json"), "[]");
}

TEST_F(AddrBookFiles, ConcurrentSavesAlwaysLeaveAWholeFile) {
  // 300 base addresses; the changer thread touches only 7.x.0.1 addresses, so every complete
  // peers.json must hold at least 300 records.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        table.lock()->addrman.add(fmt::format("9.{}.{}.1:1", i / 100, i % 100), "manual", kNow));
  }
  std::atomic<bool> done = false;
  std::atomic<int> bad_reads = 0;
  std::atomic<int> failed_saves = 0;
  std::thread changer([&] {
    for (uint64_t i = 0; !done; ++i) {
      const std::string text = fmt::format("7.{}.0.1:1", i % 100);
      {
        auto locked = table.lock();
        // Each step toggles one address, removing it if present and adding it otherwise.
        if (!locked->addrman.remove(text)) locked->addrman.add(text, "manual", kNow);
      }
      // Paced: a mutex is not fair, and a tight loop would starve the savers of the lock.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // Two savers write the same directory at once while the book changes; a file that fails to parse
  // or holds fewer than 300 records would mean a partly written file was read.
  const auto saver = [&] {
    for (int i = 0; i < 50; ++i) {
      if (!save_address_book(table, dir.path())) ++failed_saves;
      const auto read = read_addr_infos(read_file(dir.path() / "peers.json"));
      if (!read || read->size() < 300) ++bad_reads;
    }
  };
  std::thread first(saver);
  std::thread second(saver);
  first.join();
  second.join();
  done = true;
  changer.join();
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
}

}  // namespace
}  // namespace kzr::node::p2p
