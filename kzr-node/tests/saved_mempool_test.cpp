/*
 * Tests how the node saves its mempool to a snapshot file plus journals, and how it restores the
 * pool from them. Each record is a 4-byte little-endian length followed by the encoded
 * transaction, and the snapshot starts with `kMempoolMagic`. The fixture funds a chain and builds
 * a parent, child, grandchild and an unrelated spend. `restart` rebuilds the pool, event log and
 * `SavedMempool` over the same directory, so each `load` sees only what the files hold. Tests
 * write or damage the snapshot and both journals by hand, then check restored counts, the
 * `mempool_loaded` event, files left by `save` and `append_journal`, crashes injected through the
 * save hook, concurrent use and the autosave loop.
 */
#include "kzr/node/saved_mempool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kzr/core/ids.h"
#include "kzr/crypto/hex.h"
#include "support/chain_fixture.h"
#include "support/manual_clock.h"

namespace kzr::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::coins_of;
using testing::Spendable;

// Start time of the manual clock; later tests move it relative to this.
constexpr uint64_t kStart = 1'800'000'000;
// Value of each fan-out output that the test spends are drawn from.
constexpr uint64_t kCoin = 1'000'000'000;

// One record exactly as the saver writes it, so expected file contents can be assembled byte for
// byte.
Bytes record(const core::Transaction& tx) {
  Bytes out;
  write_len_prefixed_tx(out, tx);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : Bytes{};
}

// The transactions of a records file, from `offset` on; fails the test on a bad record.
std::vector<core::Transaction> records_of(const Bytes& bytes, size_t offset = 0) {
  std::vector<core::Transaction> txs;
  size_t pos = offset;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) {
      ADD_FAILURE() << "short length at " << pos;
      break;
    }
    // Little-endian length; the top byte is cast first because `uint8_t` promotes to `int`, and
    // shifting a byte of 0x80 or more left by 24 would reach the sign bit. For example, the bytes
    // {3,0,0,0,1,2,3} give n = 3 and a three-byte body.
    const uint32_t n = bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16 |
                       static_cast<uint32_t>(bytes[pos + 3]) << 24;
    auto tx = core::decode_tx_exact(std::span(bytes).subspan(pos + 4, n));
    if (!tx) {
      ADD_FAILURE() << "undecodable record at " << pos;
      break;
    }
    txs.push_back(std::move(*tx));
    // Skips the prefix and body to the next record; the loop ends exactly at the end when every
    // record is whole.
    pos += 4 + n;
  }
  return txs;
}

// A node's data directory with its pool, event log and saved pool; `restart` starts over with
// an empty pool on the same files, as a new process would.
class SavedMempoolTest : public ::testing::Test {
 protected:
  // The clock is built before `restart` because the pool takes `clock_.clock()`.
  SavedMempoolTest() : clock_(kStart) {
    restart();
    // `child_` and `other_` spend different outputs of `funding_`, so they are independent
    // siblings, while `grandchild_` depends on `child_`.
    funding_ = testing::fan_out(10, kCoin);
    coins_ = coins_of(funding_);
    child_ = spend(coins_[0], 10'000);
    grandchild_ = spend(coins_of(child_)[0], 10'000);
    other_ = spend(coins_[1], 10'000);
  }

  // `saved_` is released before the pool and log it refers to, which avoids a dangling reference;
  // the files on disk are left as they are.
  void restart() {
    saved_.reset();
    pool_.reset();
    events_ = std::make_unique<EventLog>(100);
    pool_ = std::make_unique<Guarded<Mempool>>(MempoolLimits{}, clock_.clock());
    saved_ = std::make_shared<SavedMempool>(dir(), *pool_, store(), *events_);
  }

  [[nodiscard]] const storage::ChainStore& store() const { return chain_.store(); }
  [[nodiscard]] const fs::path& dir() const { return chain_.dir(); }
  [[nodiscard]] fs::path file(std::string_view name) const { return dir() / name; }

  [[nodiscard]] core::Transaction spend(const Spendable& coin, uint64_t fee) const {
    const Spendable inputs[] = {coin};
    return testing::signed_spend(inputs, {testing::pay_test(coin.out.value - fee)});
  }

  void admit(const core::Transaction& tx) {
    auto added = pool_->lock()->add(tx, store());
    ASSERT_TRUE(added.has_value()) << mempool_error_fmt(added.error());
  }

  [[nodiscard]] bool pooled(const core::Transaction& tx) {
    return pool_->lock()->contains(core::txid(tx));
  }

  [[nodiscard]] size_t pool_size() { return pool_->lock()->size(); }

  // The declaration order makes members destroy in reverse, so `saved_` goes before `pool_` and
  // `events_`, and `chain_` (which owns the directory and store) goes last.
  testing::TestChain chain_;
  testing::ManualClock clock_;
  std::unique_ptr<EventLog> events_;
  std::unique_ptr<Guarded<Mempool>> pool_;
  std::shared_ptr<SavedMempool> saved_;
  core::Transaction funding_, child_, grandchild_, other_;
  std::vector<Spendable> coins_;
};

// Pins the encoding of a transaction built from fixed fields, and the exact bytes of a one-record
// file, through its txid, record length, length prefix and SHA3 digest. Any change in the format
// breaks these values.
TEST_F(SavedMempoolTest, RecordOfAKnownTransaction) {
  core::Transaction tx;
  tx.inputs.push_back(core::OutPoint{{*Hash256::from_hex(std::string(64, '1'))}, 0});
  tx.outputs.push_back(core::TxOut{
      .value = 1000, .lock = {core::LockKind::KeyHash, *Hash256::from_hex(std::string(64, '2'))}});
  const Bytes zero_key(crypto::kPublicKeySize, 0);
  const Bytes zero_signature(crypto::kSignatureSize, 0);
  tx.witnesses.push_back(core::SingleWitness{
      *crypto::parse_public_key(crypto::SignatureAlgorithm::MlDsa87, zero_key),
      *crypto::parse_signature(crypto::SignatureAlgorithm::MlDsa87, zero_signature)});
  ASSERT_EQ(core::txid(tx).to_hex(),
            "3128e6300929bdb73cfe410fc05b7e267c0dd0797ee167e61a6dd4f6fe89ba1a");

  const Bytes rec = record(tx);
  // Four bytes of length prefix plus 7342 bytes of encoded transaction; the magic header then adds
  // the rest of the 7352-byte file.
  ASSERT_EQ(rec.size(), 4u + 7342u);
  EXPECT_EQ(crypto::to_hex(std::span(rec).first(4)), "ae1c0000");
  const Bytes file_bytes = concat({text(kMempoolMagic), rec});
  ASSERT_EQ(file_bytes.size(), 7352u);
  EXPECT_EQ(crypto::sha3_256(file_bytes).to_hex(),
            "c7ddbaee1052cb7e545c53a949a2cc4ff6e137a07712ba04b602e052adfdc1fe");

  write_bytes(file(kMempoolFile), file_bytes);
  // The record is offered to the pool but not admitted, so the event reports 1 offered and 0
  // restored.
  EXPECT_EQ(saved_->load(), 0u);
  const auto events = events_->list(0, 10, std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "mempool_loaded");
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].message, "0 of 1 saved mempool transaction(s) restored");
  EXPECT_EQ(events[0].data.dump(), R"({"offered":1,"restored":0})");
}

// Each case lays out the snapshot, old journal and journal, then restarts and loads. The counts
// show that files are read in that order, that each stops at its first bad record, and that a
// later file is still read.
TEST_F(SavedMempoolTest, LoadingReadsEachFileUpToItsFirstBadRecord) {
  const Bytes f = record(funding_);
  const Bytes c = record(child_);
  const Bytes o = record(other_);
  // The length prefix is rewritten to size + 1 and an extra byte is appended, so the record fits
  // in the file but fails the exact decode.
  Bytes long_record = c;  // a length one larger than the encoding, with one byte left over
  const uint32_t n = static_cast<uint32_t>(core::tx_size(child_) + 1);
  for (int i = 0; i < 4; ++i) long_record[i] = static_cast<uint8_t>(n >> (8 * i));
  long_record.push_back(0);
  const Bytes cut = Bytes(c.begin(), c.end() - 1);
  const Bytes magic = text(kMempoolMagic);

  const struct {
    const char* name;
    std::optional<Bytes> dat, old_journal, journal;
    uint64_t offered, restored;
  } cases[] = {
      {"no files", {}, {}, {}, 0, 0},
      {"header only", magic, {}, {}, 0, 0},
      {"snapshot", concat({magic, f, c}), {}, {}, 2, 2},
      {"wrong header", concat({text("RAVUR2"), f}), {}, f, 1, 1},
      {"short file", text("RAVUR"), {}, f, 1, 1},
      {"length beyond the file", concat({magic, f, cut}), o, {}, 2, 2},
      {"bytes left over", concat({magic, f, long_record, o}), {}, {}, 1, 1},
      {"short length field", concat({magic, f, Bytes{1, 0}}), {}, o, 2, 2},
      {"in snapshot and journal", concat({magic, f}), {}, f, 2, 1},
      {"old journal before journal", {}, f, c, 2, 2},
      {"journal before old journal would orphan", {}, c, f, 2, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (auto name : {kMempoolFile, kMempoolJournalOld, kMempoolJournal}) fs::remove(file(name));
    if (k.dat) write_bytes(file(kMempoolFile), *k.dat);
    if (k.old_journal) write_bytes(file(kMempoolJournalOld), *k.old_journal);
    if (k.journal) write_bytes(file(kMempoolJournal), *k.journal);
    restart();
    EXPECT_EQ(saved_->load(), k.restored);
    EXPECT_EQ(pool_size(), k.restored);
    const auto events = events_->list(0, 10, "mempool_loaded");
    // When nothing is offered, no `mempool_loaded` event is logged at all.
    if (k.offered == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, fmt::format("{} of {} saved mempool transaction(s) restored",
                                               k.restored, k.offered));
    }
  }
}

TEST_F(SavedMempoolTest, LoadingStopsAfterTheRecordLimit) {
  // A default transaction still makes a whole record, so the limit, not a bad record, is what
  // stops the loop.
  core::Transaction tiny;  // decodes, but no structure check passes it
  Bytes dat = text(kMempoolMagic);
  const Bytes tiny_record = record(tiny);
  for (uint64_t i = 0; i < MAX_SAVED_RECORDS; ++i) {
    dat.insert(dat.end(), tiny_record.begin(), tiny_record.end());
  }
  write_bytes(file(kMempoolFile), dat);
  // The journal holds a valid transaction; restoring 0 proves loading ended at the limit before it
  // got to the journal.
  write_bytes(file(kMempoolJournal), record(funding_));
  EXPECT_EQ(saved_->load(), 0u);
  EXPECT_EQ(events_->list(0, 1, std::nullopt).at(0).message,
            "0 of 100000 saved mempool transaction(s) restored");
  // The journal was not read, and not cut: it stopped at the limit, not at a torn record.
  EXPECT_EQ(read_bytes(file(kMempoolJournal)), record(funding_));
}

TEST_F(SavedMempoolTest, SaveWritesParentsFirstAndRotatesTheJournal) {
  // Admission times run backwards from dependency order (parent latest), so the file order shows
  // that `save` orders parents first rather than by time.
  clock_.set(kStart + 30);
  admit(funding_);
  clock_.set(kStart + 20);
  admit(child_);
  clock_.set(kStart + 10);
  admit(grandchild_);
  ASSERT_TRUE(saved_->append_journal(grandchild_));
  // A leftover old journal must also be cleared by a successful save.
  write_bytes(file(kMempoolJournalOld), text("stale"));

  const auto written = saved_->save();
  ASSERT_TRUE(written.has_value()) << file_error_fmt(written.error());
  EXPECT_EQ(*written, 3u);
  const Bytes dat = read_bytes(file(kMempoolFile));
  EXPECT_EQ(dat,
            concat({text(kMempoolMagic), record(funding_), record(child_), record(grandchild_)}));
  // After a full save the snapshot alone holds the pool, so neither journal nor the temporary file
  // remains.
  EXPECT_FALSE(fs::exists(file(kMempoolJournal)));
  EXPECT_FALSE(fs::exists(file(kMempoolJournalOld)));
  EXPECT_FALSE(fs::exists(file(kMempoolTmpFile)));

  restart();
  EXPECT_EQ(saved_->load(), 3u);
}

// For each save step, the hook returns false when that step is reached, so the save stops there as
// a crash would. The data must still be split so that restart recovers all four transactions.
TEST_F(SavedMempoolTest, ACrashAfterAnyStepOfASaveLosesNothing) {
  for (const SaveStep stop :
       {SaveStep::JournalRotated, SaveStep::SnapshotWritten, SaveStep::SnapshotRenamed}) {
    SCOPED_TRACE(static_cast<int>(stop));
    // Clears every mempool file so each step starts from the same state.
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with("mempool")) fs::remove(entry.path());
    }
    restart();
    // The funding transaction is in the last snapshot, its children only in the journal.
    admit(funding_);
    ASSERT_TRUE(saved_->save().has_value());
    admit(child_);
    ASSERT_TRUE(saved_->append_journal(child_));
    admit(other_);
    ASSERT_TRUE(saved_->append_journal(other_));

    saved_->set_save_hook([stop](SaveStep step) { return step != stop; });
    const auto interrupted = saved_->save();
    ASSERT_FALSE(interrupted.has_value());
    // An admission after the rotation goes to the new journal.
    admit(grandchild_);
    ASSERT_TRUE(saved_->append_journal(grandchild_));

    restart();
    EXPECT_EQ(saved_->load(), 4u);
    for (const auto* tx : {&funding_, &child_, &other_, &grandchild_}) EXPECT_TRUE(pooled(*tx));
  }
}

// A journal whose tail is torn in three ways must load the whole records before the tear and be
// cut back to them. A later append then lands right after the last good record.
TEST_F(SavedMempoolTest, ATornJournalTailIsCutAndLaterAppendsLoad) {
  const Bytes f = record(funding_);
  const Bytes c = record(child_);
  const struct {
    const char* name;
    Bytes tail;
  } tails[] = {
      {"cut record", Bytes(c.begin(), c.begin() + 100)},
      {"cut length", Bytes{7, 0}},
      {"undecodable record", Bytes{3, 0, 0, 0, 1, 2, 3}},
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t.name);
    fs::remove(file(kMempoolFile));
    write_bytes(file(kMempoolJournal), concat({f, t.tail}));
    restart();
    EXPECT_EQ(saved_->load(), 1u);
    // The file now equals the single whole record, so the tail is gone.
    EXPECT_EQ(read_bytes(file(kMempoolJournal)), f);

    ASSERT_TRUE(saved_->append_journal(child_));
    restart();
    // Without the cut, the new record would follow the torn bytes and not be readable.
    EXPECT_EQ(saved_->load(), 2u);
    EXPECT_TRUE(pooled(child_));
  }
}

// 8 threads × 50 appends = 400 records; `records_of` fails the test if two writes had mixed their
// bytes.
TEST_F(SavedMempoolTest, ConcurrentAppendsNeverInterleave) {
  const std::vector<core::Transaction> txs = {funding_, child_, grandchild_, other_};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!saved_->append_journal(txs[(t + i) % txs.size()])) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(records_of(read_bytes(file(kMempoolJournal))).size(), 400u);
}

// Errors carry the operating system's text. A directory at the temporary path makes `save` fail
// before the snapshot is replaced, so the old contents survive.
TEST_F(SavedMempoolTest, FileErrorsAreReported) {
  fs::create_directory(file(kMempoolJournal));
  const auto appended = saved_->append_journal(funding_);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(file_error_fmt(appended.error()), "Is a directory (os error 21)");
  fs::remove(file(kMempoolJournal));

  admit(funding_);
  write_bytes(file(kMempoolFile), text("RAVUR1"));
  fs::create_directory(file(kMempoolTmpFile));
  const auto saved = saved_->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(file_error_fmt(saved.error()), "Is a directory (os error 21)");
  EXPECT_EQ(read_bytes(file(kMempoolFile)), text("RAVUR1"));
}

// Four threads each save five times; the final snapshot must still parse as the header plus both
// pooled transactions.
TEST_F(SavedMempoolTest, ConcurrentSavesStayApart) {
  admit(funding_);
  admit(child_);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!saved_->save()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(records_of(read_bytes(file(kMempoolFile)), kMempoolMagic.size()).size(), 2u);
}

// The autosave loop runs every millisecond and reports each cycle. The first save happens even for
// an empty pool, then cycles are skipped until `admit` changes the pool, and the fourth cycle
// stops the context.
TEST_F(SavedMempoolTest, AutosaveSavesOnceThenOnlyAfterChanges) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  std::vector<AutosaveCycle> cycles;
  const auto observe = [&](AutosaveCycle cycle) {
    cycles.push_back(cycle);
    if (cycles.size() == 1) {
      EXPECT_EQ(read_bytes(file(kMempoolFile)), text(kMempoolMagic));  // the empty pool
    } else if (cycles.size() == 2) {
      admit(funding_);
    } else if (cycles.size() == 4) {
      io.stop();
    }
  };
  asio::co_spawn(io,
                 mempool_autosave_task(saved_, &blocking, std::chrono::milliseconds(1), observe),
                 asio::detached);
  io.run();
  // Waits for any save still running on the blocking pool before the file is read.
  blocking.join();
  EXPECT_EQ(cycles, (std::vector<AutosaveCycle>{AutosaveCycle::Saved, AutosaveCycle::Skipped,
                                                AutosaveCycle::Saved, AutosaveCycle::Skipped}));
  EXPECT_EQ(read_bytes(file(kMempoolFile)), concat({text(kMempoolMagic), record(funding_)}));
}

}  // namespace
}  // namespace kzr::node
