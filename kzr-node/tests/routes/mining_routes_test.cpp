// The mining routes served by a node over the route chain: templates and their job table, nonce
// submission into the node's block acceptance (with a nonce found the way an external miner
// finds one), and the administrative miner status, start and stop with their events.
#include "kzr/node/rpc/mining_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kzr/consensus/subsidy.h"
#include "kzr/core/address.h"
#include "kzr/core/encode.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/hex.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/node/system_info.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/route_chain.h"
#include "support/served_node.h"

namespace kzr::node::testing {
namespace {

namespace chain = route_chain;
using nlohmann::json;

// Job numbers are 64 random bits shifted right by 12, so each one lies below 2^52; the tests check
// drawn numbers against this bound and use numbers at or above it as ones no draw can give.
constexpr uint64_t kJobIdBound = uint64_t{1} << 52;

// Bearer header with the run's admin token by default; passing another token gives the wrong-token
// case.
HeaderList admin_headers(std::string_view token = chain::kAdminToken) {
  return {{"authorization", "Bearer " + std::string(token)}};
}

// The routes' own JSON refusals are an object with the single key "error".
json error_of(std::string_view text) { return json{{"error", text}}; }

// Key A's lock hash as an address of another network.
std::string address_on(core::Network network) {
  // Kind and hash stay those of key A, so only the network differs from key A's route address.
  return core::format_address(core::Address{
      .kind = core::LockKind::KeyHash, .hash = route_lock(route_key_a()).hash, .network = network});
}

class MiningRoutes : public ::testing::Test {
 protected:
  [[nodiscard]] HttpReply post(std::string_view target, std::string_view body,
                               HeaderList headers = admin_headers()) const {
    // Every POST here is sent as JSON; a test that needs another content type calls http_request
    // itself, as the 415 case does.
    headers.emplace_back("content-type", "application/json");
    auto reply = http_request(served_.endpoint(), "POST", target, std::move(headers), body);
    // With no answer the failure is recorded and an empty HttpReply is returned, so the caller's
    // status checks fail as well.
    if (!reply) {
      ADD_FAILURE() << "no answer to POST " << target;
      return {};
    }
    return std::move(*reply);
  }

  // The body of a 200 answer as JSON.
  [[nodiscard]] static json ok_json(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    // With exceptions off a non-JSON body parses to a discarded value, and later comparisons fail
    // rather than throw.
    return json::parse(reply.body, nullptr, false);
  }

  [[nodiscard]] json template_for(const std::string& address) const {
    return ok_json(served_.get("/api/mining/template?address=" + address));
  }

  [[nodiscard]] HttpReply submit(uint64_t job_id, uint64_t nonce) const {
    // Passes an empty header list, so submissions carry no admin token: the submit route answers
    // without one.
    return post("/api/mining/submit", json{{"job_id", job_id}, {"nonce", nonce}}.dump(), {});
  }

  [[nodiscard]] rpc::MiningJobs& jobs() const { return served_.api_state().mining_jobs; }
  [[nodiscard]] EventLog& events() const { return served_.node().events; }
  [[nodiscard]] uint64_t last_seq() const {
    // Lists from sequence 0 with a limit of 100'000, far above what a test records; an empty log
    // gives 0. The tests count on list returning only entries after the sequence given, so
    // events_after(last_seq()) taken before a call holds just that call's events.
    const auto all = events().list(0, 100'000, std::nullopt);
    return all.empty() ? 0 : all.back().seq;
  }
  [[nodiscard]] std::vector<EventEntry> events_after(uint64_t seq) const {
    return events().list(seq, 100'000, std::nullopt);
  }

  const RouteChainCopy copy_;
  ServedNode served_{copy_.data_dir()};
};

// The 96 header bytes of a template answer.
std::vector<uint8_t> header_bytes(const json& reply) {
  // A header_hex that is not hex yields an empty vector, which decode then reports as a failure.
  return crypto::from_hex(reply["header_hex"].get<std::string>()).value_or(std::vector<uint8_t>{});
}

core::BlockHeader decode(const std::vector<uint8_t>& bytes) {
  core::Decoder decoder(bytes);
  auto header = core::decode_header(decoder);
  EXPECT_TRUE(header.has_value());
  // A header that fails to decode records a failure and comes back default-constructed, so the
  // comparisons that follow fail instead of reading nothing.
  return header.value_or(core::BlockHeader{});
}

// The first nonce from 0 whose header hash meets (or, with `meets` false, misses) the answer's
// target, hashed as an external miner does: the nonce written at `nonce_offset` of `header_hex`
// and hashed with a light RandomX machine under `seed_key`.
uint64_t search_nonce(const json& reply, bool meets) {
  // Works on a copy of the header bytes, so the answer itself is left as it was.
  std::vector<uint8_t> header = header_bytes(reply);
  const auto seed = crypto::from_hex(reply["seed_key"].get<std::string>()).value();
  const auto target = crypto::from_hex(reply["target"].get<std::string>()).value();
  core::U256 target_value = 0;
  // The target hex is big-endian, so each byte is shifted in below the earlier ones: "6f8af7" and
  // 29 zero bytes become 0x6f8af7 × 2^232.
  for (const uint8_t byte : target) target_value = (target_value << 8) | byte;
  // The context is built from the shared RandomX cache under the answer's seed key, the key an
  // external miner would use.
  auto context = pow::randomx_cached_context(*storage::testing::shared_randomx_cache(), seed);
  if (!context) ADD_FAILURE() << "no RandomX context";
  auto vm = pow::randomx_create_vm(*context);
  if (!vm) ADD_FAILURE() << "no RandomX machine";
  const size_t offset = reply["nonce_offset"].get<size_t>();
  for (uint64_t nonce = 0; nonce < 1000; ++nonce) {
    // The nonce goes little-endian into the eight bytes from nonce_offset: nonce 258 (0x102)
    // writes 02, 01 and six zero bytes.
    for (size_t i = 0; i < 8; ++i) header[offset + i] = static_cast<uint8_t>(nonce >> (8 * i));
    // Comparing with meets lets one loop find either a hit or a miss.
    if (pow::hash_meets_target(pow::randomx_hash(*vm, header), target_value) == meets) {
      return nonce;
    }
  }
  // No fitting nonce among the first thousand records a failure and returns 0.
  ADD_FAILURE() << "no nonce in 1000";
  return 0;
}

// --- Job numbers and the table ---------------------------------------------------------------

TEST(MiningJobNumbers, AreEightRandomBytesLittleEndianShiftedBy12) {
  // Each case gives the eight bytes the random source yields and the number they must become: read
  // little-endian, then shifted right by 12.
  struct Case {
    std::array<uint8_t, 8> bytes;
    uint64_t expected;
  };
  // Worked: all 0xff is 2^64−1, shifted to 2^52−1; bytes 00 10 read as 0x1000, which gives 1;
  // bytes ff 0f read as 0xfff, which gives 0.
  const std::vector<Case> cases = {
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kJobIdBound - 1},
      {{0x00, 0x10, 0, 0, 0, 0, 0, 0}, 1},
      {{0xff, 0x0f, 0, 0, 0, 0, 0, 0}, 0},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0807060504030201u >> 12},
  };
  for (const Case& c : cases) {
    // The table takes its random source as a function that fills a span and returns success or a
    // CryptoError; this one copies the case's bytes.
    const rpc::MiningJobs jobs(
        [&](std::span<uint8_t> out) -> std::expected<void, crypto::CryptoError> {
          std::copy(c.bytes.begin(), c.bytes.end(), out.begin());
          return {};
        });
    EXPECT_EQ(jobs.draw_job_id(), c.expected);
  }
  // A table built without a source draws real random numbers; a hundred draws must all stay below
  // the bound.
  const rpc::MiningJobs jobs;
  for (int i = 0; i < 100; ++i) EXPECT_LT(jobs.draw_job_id().value(), kJobIdBound);
}

// Holding a job while more than MAX_HELD_JOBS are held empties the table first: 256 jobs plus id
// 1000 make 257 and keep job 0, then id 1001 clears them all and leaves only itself.
TEST(MiningJobTable, ClearsOnlyWhenMoreThan256AreHeld) {
  rpc::MiningJobs jobs;
  core::BlockHeader header;
  header.height = 7;
  const rpc::MiningJob job{.transactions = {}, .header = header};
  for (uint64_t id = 0; id < rpc::MAX_HELD_JOBS; ++id) jobs.hold(id, job);
  jobs.hold(1000, job);
  EXPECT_EQ(jobs.size(), 257u);
  EXPECT_EQ(jobs.find(0), job);
  jobs.hold(1001, job);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.find(0), std::nullopt);
  EXPECT_EQ(jobs.find(1001), job);
  // An equal number replaces the older job.
  header.height = 8;
  jobs.hold(1001, rpc::MiningJob{.transactions = {}, .header = header});
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.find(1001)->header.height, 8u);
}

// --- Template --------------------------------------------------------------------------------

TEST_F(MiningRoutes, TemplateRefusesMissingQueryAndForeignOrMalformedAddresses) {
  // With no address parameter, query extraction refuses with a plain-text 400 naming the missing
  // field.
  const HttpReply missing = served_.get("/api/mining/template");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `address`");

  struct Case {
    std::string address;
    std::string error;
  };
  // An empty address and a malformed one fail decoding; well-formed addresses of other networks
  // are refused naming both networks.
  const std::vector<Case> cases = {
      {"", "invalid bech32m encoding or checksum"},
      {"lkzr1qqqqqq", "invalid bech32m encoding or checksum"},
      {address_on(core::Network::Testnet), "address belongs to network testnet, expected localnet"},
      {address_on(core::Network::Mainnet), "address belongs to network mainnet, expected localnet"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = served_.get("/api/mining/template?address=" + c.address);
    EXPECT_EQ(reply.status, 400u) << c.address;
    EXPECT_EQ(json::parse(reply.body, nullptr, false), error_of(c.error)) << c.address;
  }
  // No refused template leaves a job in the table.
  EXPECT_EQ(jobs().size(), 0u);
}

TEST_F(MiningRoutes, TemplateOnTheTipWithThePendingTransactions) {
  // The pool gets the pending transactions first, so this template carries them and their fees.
  served_.submit_pending(copy_);
  const json reply = template_for(route_address(route_key_c()));

  const uint64_t fees = chain::kPendingFee0 + chain::kPendingFee1;
  EXPECT_EQ(reply["algorithm"], "rx/0 (RandomX, unmodified)");
  // Block 13 came 30 s before its parent, so the difficulty rule counts it as a one-second
  // block and the next target is below the proof-of-work limit (207fffff).
  EXPECT_EQ(reply["bits"], "206f8af7");
  // The target expands the bits: exponent 0x20 gives 32 bytes, mantissa 6f8af7 fills the top three
  // and the 29 bytes below are zero, so 6 hex digits then 58 zeros.
  EXPECT_EQ(reply["target"], "6f8af7" + std::string(58, '0'));
  EXPECT_EQ(reply["height"], 14);
  // The nonce sits in the last eight of the 96 header bytes, 88 to 95, and the template sends them
  // zeroed.
  EXPECT_EQ(reply["nonce_offset"], 88);
  EXPECT_EQ(reply["fees"], fees);
  // The reward is the subsidy for height 14 plus both pending fees.
  EXPECT_EQ(reply["reward"], consensus::block_subsidy(14) + fees);
  // Bits and seed key must match what the store itself computes for the next block.
  const auto context = storage::next_block_context(*served_.node().chain);
  ASSERT_TRUE(context);
  EXPECT_EQ(reply["bits"], rpc::bits_hex(context->bits));
  EXPECT_EQ(reply["seed_key"], context->seed_hash.to_hex());

  const std::string header_hex = reply["header_hex"];
  // 192 hex digits are the 96 header bytes, written in lower case only.
  EXPECT_EQ(header_hex.size(), 192u);
  EXPECT_TRUE(std::all_of(header_hex.begin(), header_hex.end(),
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  const std::vector<uint8_t> bytes = header_bytes(reply);
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_TRUE(std::all_of(bytes.begin() + 88, bytes.end(), [](uint8_t b) { return b == 0; }));
  const core::BlockHeader header = decode(bytes);
  EXPECT_EQ(header.height, 14u);
  // The template builds on the current tip.
  EXPECT_EQ(header.prev_hash, copy_.facts().main_blocks.at(chain::kTipHeight));
  EXPECT_EQ(header.nonce, 0u);

  // The job holds the header given out and the whole list: the coinbase paying C, then the pool.
  const uint64_t job_id = reply["job_id"];
  // Drawn numbers stay below 2^52.
  EXPECT_LT(job_id, kJobIdBound);
  EXPECT_EQ(jobs().size(), 1u);
  const auto job = jobs().find(job_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->header, header);
  ASSERT_EQ(job->transactions.size(), 3u);
  EXPECT_EQ(job->transactions[0].outputs.at(0).lock, route_lock(route_key_c()));
  EXPECT_EQ(core::txid(job->transactions[1]), copy_.facts().pending[0]);
  EXPECT_EQ(core::txid(job->transactions[2]), copy_.facts().pending[1]);
}

TEST_F(MiningRoutes, TemplateWithAnEmptyPoolPaysTheSubsidy) {
  const json reply = template_for(route_address(route_key_a()));
  // With no pool transactions the fees are 0 and the reward is the subsidy alone.
  EXPECT_EQ(reply["fees"], 0);
  EXPECT_EQ(reply["reward"], consensus::block_subsidy(14));
}

TEST_F(MiningRoutes, TemplatesClearTheTableWhenMoreThan256AreHeld) {
  const json first = template_for(route_address(route_key_a()));
  // Copies of the first job fill the table under numbers from kJobIdBound up, which no draw can
  // give, until MAX_HELD_JOBS are held.
  const rpc::MiningJob job = jobs().find(first["job_id"]).value();
  for (uint64_t id = 0; jobs().size() < rpc::MAX_HELD_JOBS; ++id)
    jobs().hold(kJobIdBound + id, job);

  // With 256 held the next template is stored without a clear, making 257; the one after clears
  // the table and holds only itself.
  const json second = template_for(route_address(route_key_a()));
  EXPECT_EQ(jobs().size(), 257u);
  const json third = template_for(route_address(route_key_a()));
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(jobs().find(third["job_id"]));

  // A cleared job is unknown to the submit route.
  const HttpReply cleared = submit(second["job_id"], 0);
  // The second template's job went with the clear, so its number is refused like any unknown one.
  EXPECT_EQ(cleared.status, 400u);
  EXPECT_EQ(json::parse(cleared.body, nullptr, false), error_of("unknown or expired job"));
}

TEST_F(MiningRoutes, TemplateAnswers500WhenTheRandomSourceFails) {
  // A random source that always fails; the template route is called directly with this table
  // instead of the node's.
  rpc::MiningJobs failing([](std::span<uint8_t>) -> std::expected<void, crypto::CryptoError> {
    return std::unexpected(crypto::CryptoError{crypto::CryptoError::Kind::RngFailed});
  });
  const auto payout = core::parse_address(route_address(route_key_a())).value();
  const rpc::HttpResponse response = rpc::mining_template_response(served_.node(), failing, payout);
  // The route answers 500 with the random source's error and holds no job, since no number was
  // drawn.
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(json::parse(std::get<std::string>(response.body), nullptr, false),
            error_of("operating-system random number generator failed"));
  EXPECT_EQ(failing.size(), 0u);
}

// --- Submit ----------------------------------------------------------------------------------

TEST_F(MiningRoutes, SubmitRefusesUnknownJobsAndMalformedBodies) {
  // A number no template produced is refused.
  const HttpReply unknown = submit(12345, 0);
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(json::parse(unknown.body, nullptr, false), error_of("unknown or expired job"));

  const json reply = template_for(route_address(route_key_a()));
  // Flipping the lowest bit gives a number other than the only one held, so it is unknown too.
  const HttpReply other = submit(reply["job_id"].get<uint64_t>() ^ 1, 0);
  EXPECT_EQ(other.status, 400u);

  // A JSON body that lacks the nonce or has a negative one is refused during extraction with 422;
  // text that is not JSON gets 400, and a non-JSON content type 415.
  EXPECT_EQ(post("/api/mining/submit", R"({"job_id":1})", {}).status, 422u);
  EXPECT_EQ(post("/api/mining/submit", R"({"job_id":1,"nonce":-1})", {}).status, 422u);
  EXPECT_EQ(post("/api/mining/submit", "not json", {}).status, 400u);
  const auto as_text = http_request(served_.endpoint(), "POST", "/api/mining/submit",
                                    {{"content-type", "text/plain"}}, R"({"job_id":1,"nonce":0})");
  ASSERT_TRUE(as_text);
  EXPECT_EQ(as_text->status, 415u);
}

TEST_F(MiningRoutes, SubmittedNoncesReachTheBlockAcceptance) {
  const json reply = template_for(route_address(route_key_c()));
  const uint64_t job_id = reply["job_id"];

  // A nonce that misses the target still gets a 200 answer: the block acceptance reports it
  // invalid, and the job stays for further tries.
  const uint64_t missing = search_nonce(reply, false);
  const HttpReply bad = submit(job_id, missing);
  EXPECT_EQ(bad.status, 200u);
  // The raw-string delimiter j is needed because the body contains )" which would end a plain raw
  // string.
  EXPECT_EQ(bad.body, R"j({"accepted":false,"result":"Invalid(BadPow)"})j");
  EXPECT_TRUE(jobs().find(job_id));

  // Events after this sequence are the ones the accepted block records.
  const uint64_t before = last_seq();
  const uint64_t nonce = search_nonce(reply, true);
  // The found nonce makes block 14 the new tip; the job is kept even after its block is accepted.
  const HttpReply good = submit(job_id, nonce);
  EXPECT_EQ(good.status, 200u);
  EXPECT_EQ(good.body, R"({"accepted":true,"result":"NewTip { height: 14, disconnected: 0 }"})");
  EXPECT_TRUE(jobs().find(job_id));
  const auto connected = events_after(before);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].kind, "block_connected");
  EXPECT_EQ(connected[0].data["height"], 14);
  // The event's source marks the block as coming from an external miner through this route.
  EXPECT_EQ(connected[0].data["source"], "external miner");

  // The stored block is the template's with the nonce: same header otherwise, same list.
  const auto tip = storage::chain_tip(*served_.node().chain);
  ASSERT_TRUE(tip);
  // The expected header is the template's header with only the nonce replaced.
  core::BlockHeader expected = decode(header_bytes(reply));
  expected.nonce = nonce;
  EXPECT_EQ(tip->record.header, expected);

  // The same job and nonce build the same block again, which the acceptance reports as a
  // duplicate; accepted is false but the answer is still 200.
  const HttpReply again = submit(job_id, nonce);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, R"({"accepted":false,"result":"Duplicate"})");
  EXPECT_TRUE(jobs().find(job_id));
}

TEST(MiningSubmitAnswer, AcceptsSideChainAndNewTipOnly) {
  using storage::AcceptOutcome;
  using Kind = AcceptOutcome::Kind;
  struct Case {
    AcceptOutcome outcome;
    bool accepted;
    std::string result;
  };
  // Only SideChain and NewTip count as accepted; each result text is the outcome's kind name, with
  // height and disconnected count for NewTip.
  const std::vector<Case> cases = {
      {AcceptOutcome::of(Kind::Duplicate), false, "Duplicate"},
      {AcceptOutcome::of(Kind::Orphan), false, "Orphan"},
      {AcceptOutcome::of(Kind::SideChain), true, "SideChain"},
      {AcceptOutcome::of(Kind::TooLittleWork), false, "TooLittleWork"},
      {AcceptOutcome::new_tip(20, 3), true, "NewTip { height: 20, disconnected: 3 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rpc::mining_submit_json(c.outcome),
              (json{{"accepted", c.accepted}, {"result", c.result}}));
  }
}

TEST(MiningTarget, IsBigEndianHexOrZerosForBitsThatDoNotDecode) {
  // 0x207fffff: exponent 32, so mantissa 7fffff leads and 29 zero bytes follow: 6 digits and 58
  // zeros.
  EXPECT_EQ(rpc::target_hex(0x207fffff), "7fffff" + std::string(58, '0'));
  // 0x1d00ffff: exponent 29 puts mantissa 00ffff after three zero bytes, giving eight zero digits,
  // ffff, then 52 zeros.
  EXPECT_EQ(rpc::target_hex(0x1d00ffff), std::string(8, '0') + "ffff" + std::string(52, '0'));
  // Bits that do not decode to a target give all zeros rather than an error: zero, a set sign bit
  // and an exponent past 32 bytes.
  EXPECT_EQ(rpc::target_hex(0x00000000), std::string(64, '0'));
  EXPECT_EQ(rpc::target_hex(0x20800000), std::string(64, '0'));  // sign bit
  EXPECT_EQ(rpc::target_hex(0xff7fffff), std::string(64, '0'));  // beyond 256 bits
}

// --- Miner control ---------------------------------------------------------------------------

class MiningControl : public MiningRoutes {
 protected:
  // Stops the miner after each control test so no started miner keeps running as the node is torn
  // down.
  ~MiningControl() override { served_.node().miner.lock()->stop(); }

  [[nodiscard]] json start(const json& body) const {
    return ok_json(post("/admin/mining/start", body.dump()));
  }
  // Adds key A's address to a body, since start refuses a body without one.
  [[nodiscard]] json with_address(json body) const {
    body["address"] = route_address(route_key_a());
    return body;
  }
  // The status route needs the admin token just as start and stop do.
  [[nodiscard]] json status() const {
    return ok_json(served_.get("/admin/mining", admin_headers()));
  }
};

TEST_F(MiningControl, StartWithOnlyAnAddressTakesTheDefaults) {
  // A max_temp_c set before start is kept when the body leaves it out; the other fields take their
  // defaults: one thread, 100 per cent duty, light mode.
  served_.node().miner.lock()->max_temp_c = 75.5f;
  const uint64_t before = last_seq();
  const std::string address = route_address(route_key_a());
  const json answer = start(json{{"address", address}});
  EXPECT_EQ(answer["enabled"], true);
  EXPECT_EQ(answer["status"], "starting");
  EXPECT_EQ(answer["address"], address);
  EXPECT_EQ(answer["threads"], 1);
  EXPECT_EQ(answer["duty_percent"], 100);
  EXPECT_EQ(answer["mode"], "light");
  EXPECT_EQ(answer["max_temp_c"], 75.5);

  // Starting records exactly one info event whose data carries the address, duty and thread count.
  const auto started = events_after(before);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, "info");
  EXPECT_EQ(started[0].kind, "mining_started");
  EXPECT_EQ(started[0].message, "mining started by user: 1 thread(s), 100%");
  EXPECT_EQ(started[0].data, (json{{"address", address}, {"duty", 100}, {"threads", 1}}));

  // The miner state holds what the answer shows.
  const auto miner = served_.node().miner.lock();
  // The miner state, read under its lock, holds the enabled flag and the parsed payout address.
  EXPECT_TRUE(miner->enabled);
  EXPECT_EQ(miner->address, core::parse_address(address).value());
}

TEST_F(MiningControl, StartClampsItsSettings) {
  const size_t processors = logical_processor_count();
  struct Case {
    json body;
    std::string key;
    json expected;
  };
  // Out-of-range settings are clamped, not refused: threads into 1 to the processor count, duty
  // into 1 to 100, max_temp_c into 50 to 100; mode becomes fast only for the exact text "fast".
  const std::vector<Case> cases = {
      {{{"threads", 0}}, "threads", 1},
      {{{"threads", 1000}}, "threads", processors},
      {{{"duty_percent", 0}}, "duty_percent", 1},
      {{{"duty_percent", 150}}, "duty_percent", 100},
      {{{"max_temp_c", 20}}, "max_temp_c", 50.0},
      {{{"max_temp_c", 120}}, "max_temp_c", 100.0},
      {{{"max_temp_c", 75.5}}, "max_temp_c", 75.5},
      {{{"max_temp_c", 75.3}}, "max_temp_c", 75.30000305175781},
      {{{"mode", "FAST"}}, "mode", "light"},
      {{{"mode", "turbo"}}, "mode", "light"},
      {{{"mode", "fast"}}, "mode", "fast"},
  };
  for (const Case& c : cases) {
    const json answer = start(with_address(c.body));
    // 75.3 comes back as 75.30000305175781 because the temperature is held as a float and widened
    // to double for the answer, while 75.5 is exact in a float.
    EXPECT_EQ(answer[c.key], c.expected) << c.body.dump();
    // Stopping between cases lets each start begin from a stopped miner.
    served_.node().miner.lock()->stop();
  }

  // Out-of-range floats arrive as infinities and clamp too.
  const HttpReply huge =
      post("/admin/mining/start",
           R"({"address":")" + route_address(route_key_a()) + R"(","max_temp_c":1e39})");
  // 1e39 is beyond the float range, so it becomes infinity, which clamps to 100; the raw body must
  // also show 100.0 with its decimal point.
  EXPECT_EQ(ok_json(huge)["max_temp_c"], 100.0);
  EXPECT_NE(huge.body.find(R"("max_temp_c":100.0)"), std::string::npos) << huge.body;
  const HttpReply precise =
      post("/admin/mining/start", with_address({{"max_temp_c", 75.3}}).dump());
  // The raw body carries the float's widened value in full, not a shortened 75.3.
  EXPECT_NE(precise.body.find(R"("max_temp_c":75.30000305175781)"), std::string::npos);

  // The event reports the clamped thread count, not the 1000 asked for.
  const uint64_t before = last_seq();
  EXPECT_EQ(start(with_address({{"threads", 1000}}))["threads"], processors);
  const auto started = events_after(before);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].message,
            "mining started by user: " + std::to_string(processors) + " thread(s), 100%");
  EXPECT_EQ(started[0].data["threads"], processors);
}

TEST_F(MiningControl, StartRefusalsLeaveTheMinerAlone) {
  const uint64_t before = last_seq();
  struct Case {
    std::string body;
    unsigned status;
    std::string text;  // the JSON error text, for the handler's own refusals
  };
  // The handler's own refusals, for a foreign or undecodable address, are JSON 400s; a duty of 300
  // or a negative thread count is refused during extraction with 422 rather than clamped, as is a
  // body without an address, and a body that is not JSON gets 400.
  const std::vector<Case> cases = {
      {json{{"address", address_on(core::Network::Testnet)}}.dump(), 400,
       "address belongs to network testnet, expected localnet"},
      {json{{"address", address_on(core::Network::Devnet)}}.dump(), 400,
       "address belongs to network devnet, expected localnet"},
      {json{{"address", "kzr1nope"}}.dump(), 400, "invalid bech32m encoding or checksum"},
      {with_address({{"duty_percent", 300}}).dump(), 422, ""},
      {with_address({{"threads", -1}}).dump(), 422, ""},
      {R"({"threads":1})", 422, ""},
      {"{", 400, ""},
  };
  for (const Case& c : cases) {
    const HttpReply reply = post("/admin/mining/start", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    // Empty text marks the extraction refusals, whose bodies are not checked.
    if (!c.text.empty()) {
      EXPECT_EQ(json::parse(reply.body, nullptr, false), error_of(c.text)) << c.body;
    }
  }
  // After all refusals the miner is still disabled, without an address and stopped, and no event
  // was recorded.
  const auto miner = served_.node().miner.lock();
  EXPECT_FALSE(miner->enabled);
  EXPECT_FALSE(miner->address);
  EXPECT_EQ(miner->status, "stopped");
  EXPECT_TRUE(events_after(before).empty());
}

TEST_F(MiningControl, StopAlwaysRecordsItsEvent) {
  // Stopping a miner that never started still answers and records one info event with empty data.
  const uint64_t before = last_seq();
  const json answer = ok_json(post("/admin/mining/stop", ""));
  EXPECT_EQ(answer["enabled"], false);
  EXPECT_EQ(answer["status"], "stopped");
  const auto stopped = events_after(before);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, "info");
  EXPECT_EQ(stopped[0].kind, "mining_stopped");
  EXPECT_EQ(stopped[0].message, "mining stopped by user");
  EXPECT_EQ(stopped[0].data, json::object());

  // Started, then stopped: the payout address stays.
  const json started = start(with_address({}));
  // Stopping clears enabled and the hashrate but keeps the payout address that start set.
  const json after = ok_json(post("/admin/mining/stop", ""));
  EXPECT_EQ(after["enabled"], false);
  EXPECT_EQ(after["status"], "stopped");
  EXPECT_EQ(after["hashrate"], 0.0);
  EXPECT_EQ(after["address"], started["address"]);
}

TEST_F(MiningControl, StatusBeforeAnyPayoutAddressHasNoRewards) {
  // Without a payout address the status leaves out both reward fields; the available thread count
  // is the logical processor count, at least 1.
  const json answer = status();
  EXPECT_FALSE(answer.contains("rewards_mature"));
  EXPECT_FALSE(answer.contains("rewards_immature"));
  EXPECT_EQ(answer["cpu_threads_available"], logical_processor_count());
  EXPECT_GE(answer["cpu_threads_available"].get<uint64_t>(), 1u);
  EXPECT_EQ(answer["enabled"], false);
  EXPECT_EQ(answer["address"], nullptr);
}

TEST_F(MiningControl, RewardsSplitAtTheMaturityBoundary) {
  // Key A took every coinbase of the route chain; those of blocks 1 and 2 are spent, and the
  // change of `spend` pays A from an ordinary transaction.
  const storage::ChainStore& store = *served_.node().chain;
  // The maturity of 10 is what the sums below are worked out from.
  const uint64_t maturity = store.params().coinbase_maturity;
  ASSERT_EQ(maturity, 10u);
  // Reads the first output of the coinbase at a height; a missing block records a failure and
  // counts as 0.
  auto coinbase_value = [&](uint64_t height) {
    const auto block = storage::block_at_height(store, height);
    EXPECT_TRUE(block && *block) << height;
    return (block && *block) ? (**block).coinbase_tx.outputs.at(0).value : 0;
  };
  auto sum_of = [&](uint64_t from, uint64_t to) {
    uint64_t sum = 0;
    for (uint64_t h = from; h <= to; ++h) sum += coinbase_value(h);
    return sum;
  };
  (void)start(with_address({}));
  (void)ok_json(post("/admin/mining/stop", ""));

  // Tip 13 = 4 + m - 1: block 4's coinbase is mature, block 5's is not.
  const json at_13 = status();
  // Sums begin at 3: the coinbases of 1 and 2 are spent, and the change A holds from spend is not
  // a coinbase output, so it is left out.
  EXPECT_EQ(at_13["rewards_mature"], sum_of(3, 4));
  EXPECT_EQ(at_13["rewards_immature"], sum_of(5, 13));

  // One more block (paying C) makes block 5's coinbase mature.
  const json reply = template_for(route_address(route_key_c()));
  // Block 14 pays key C, so it adds nothing to A's rewards; it only moves block 5 to mature.
  ASSERT_EQ(submit(reply["job_id"], search_nonce(reply, true)).status, 200u);
  const json at_14 = status();
  EXPECT_EQ(at_14["rewards_mature"], sum_of(3, 5));
  EXPECT_EQ(at_14["rewards_immature"], sum_of(6, 13));
}

TEST(MiningRewards, CountCoinbaseOutputsOnlyAndSplitAtMaturity) {
  // Builds a record with just value, height and coinbase flag set; the outpoint stays default.
  auto utxo = [](uint64_t height, uint64_t value, bool coinbase) {
    consensus::UtxoEntry entry;
    entry.out.value = value;
    entry.height = height;
    entry.coinbase = coinbase;
    return consensus::UtxoRecord{core::OutPoint{}, entry};
  };
  const std::vector<consensus::UtxoRecord> utxos = {
      utxo(4, 1, true), utxo(5, 10, true), utxo(1, 100, false),
      utxo(UINT64_MAX - 3, 1000, true),  // its maturity height does not fit in 64 bits
  };
  // An output counts as mature when its height plus the maturity is at most the height given: with
  // 14 and 10, height 4 gives 14 and is mature (1), height 5 gives 15 and is not (10 + 1000 =
  // 1010); the 100 that is not a coinbase never counts.
  EXPECT_EQ(rpc::coinbase_rewards(utxos, 14, 10), (rpc::CoinbaseRewards{1, 1010}));
  // At 15 the height-5 output turns mature: 1 + 10 = 11.
  EXPECT_EQ(rpc::coinbase_rewards(utxos, 15, 10), (rpc::CoinbaseRewards{11, 1000}));
  // At UINT64_MAX even the output whose maturity height overflows counts as mature: 1 + 10 + 1000
  // = 1011.
  EXPECT_EQ(rpc::coinbase_rewards(utxos, UINT64_MAX, 10), (rpc::CoinbaseRewards{1011, 0}));
  const std::vector<consensus::UtxoRecord> large = {utxo(1, UINT64_MAX, true), utxo(1, 5, true)};
  // The mature sum stops at UINT64_MAX instead of wrapping round when the 5 is added.
  EXPECT_EQ(rpc::coinbase_rewards(large, 20, 10), (rpc::CoinbaseRewards{UINT64_MAX, 0}));
}

TEST(MiningTemperature, ClampsIntoFiftyToAHundred) {
  // The bounds are inclusive; infinities go to the nearer end, and NaN goes to 50.
  EXPECT_EQ(rpc::clamp_max_temp_c(20.0f), 50.0f);
  EXPECT_EQ(rpc::clamp_max_temp_c(50.0f), 50.0f);
  EXPECT_EQ(rpc::clamp_max_temp_c(75.3f), 75.3f);
  EXPECT_EQ(rpc::clamp_max_temp_c(100.0f), 100.0f);
  EXPECT_EQ(rpc::clamp_max_temp_c(120.0f), 100.0f);
  EXPECT_EQ(rpc::clamp_max_temp_c(std::numeric_limits<float>::infinity()), 100.0f);
  EXPECT_EQ(rpc::clamp_max_temp_c(-std::numeric_limits<float>::infinity()), 50.0f);
  EXPECT_EQ(rpc::clamp_max_temp_c(std::numeric_limits<float>::quiet_NaN()), 50.0f);
}

TEST_F(MiningControl, AccessCheckComesAfterTheBodyAndBeforeAnyChange) {
  const std::string good_body = with_address({}).dump();
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // Each admin route answers a wrong token with 401 and the same error.
  const std::vector<Case> cases = {
      {"GET", "/admin/mining", ""},
      {"POST", "/admin/mining/start", good_body},
      {"POST", "/admin/mining/stop", ""},
  };
  // The refusals fall in one window of the client's: one event, and one with the other two
  // after the window.
  const auto now =
      std::make_shared<std::atomic<rpc::SteadyTime>>(rpc::SteadyTime{std::chrono::hours(1)});
  // The limiter's clock reads a shared atomic pinned at one hour, so the test can move it while
  // the server reads it.
  served_.api_state().limits.settings.now = [now] { return now->load(); };
  const uint64_t before = last_seq();
  for (const Case& c : cases) {
    const auto reply = http_request(
        served_.endpoint(), c.method, c.target,
        {{"authorization", "Bearer wrong"}, {"content-type", "application/json"}}, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401u) << c.target;
    EXPECT_EQ(json::parse(reply->body, nullptr, false), error_of("invalid admin token"));
  }
  // Refusals from one client within a window are batched: the first records an event at once, and
  // the rest are only counted until the window is flushed.
  EXPECT_EQ(events_after(before).size(), 1u);
  // Flushing at the end of the window writes one event for the two later refusals, with the client
  // address and a count of 2.
  served_.api_state().admin_refusals.flush(events(), now->load() + rpc::kRefusalWindow);
  ASSERT_EQ(events_after(before).size(), 2u);
  for (const EventEntry& e : events_after(before)) EXPECT_EQ(e.kind, "admin_auth_failed");
  EXPECT_EQ(events_after(before)[1].data, json({{"addr", "127.0.0.1"}, {"failures", 2}}));
  // None of the refused starts changed the miner.
  EXPECT_FALSE(served_.node().miner.lock()->enabled);

  // A malformed body is refused before the check: no event, where a refusal would record one.
  *now = now->load() + 10 * rpc::kRefusalWindow;
  // Ten windows on, a refusal would record an event at once, so an unchanged sequence shows the
  // malformed body was refused first, with 422.
  const uint64_t after_refusals = last_seq();
  EXPECT_EQ(post("/admin/mining/start", R"({"duty_percent":300})", admin_headers("wrong")).status,
            422u);
  EXPECT_EQ(last_seq(), after_refusals);
}

}  // namespace
}  // namespace kzr::node::testing
