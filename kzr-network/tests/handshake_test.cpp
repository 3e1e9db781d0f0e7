/*
 * Tests the authenticated key exchange between an initiator and a responder. It pins the
 * derivation helpers to known answers, runs one full exchange over TCP through a recording relay
 * with fixed entropy so every byte on the wire can be checked, and drives a table of failures with
 * scripted counterparts. As the tests show, the initiator sends hello_i (prefix, KEM encapsulation
 * key, public key). The responder answers with hello_r (prefix, KEM ciphertext, public key, then a
 * signature over the transcript with suffix 'R'). The initiator then sends a confirmation sealed
 * under i2r at counter 0 that holds its signature with suffix 'I'.
 */
#include "kzr/network/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/crypto/hex.h"
#include "kzr/crypto/kem.h"
#include "loopback.h"

namespace kzr::network {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using crypto::to_hex;

// The expected localnet genesis hash. It is checked against the computed one and is also expected
// as the 32 bytes that follow the 8-byte magic and version in every hello.
constexpr std::string_view kGenesisHex =
    "bb4d7d4513db8e86da0479e6f544137514ee7fc28a52a7671d7746d3207b98c0";

Hash256 localnet_genesis() {
  return core::block_hash(core::genesis_block(core::Network::Localnet)->header);
}

// Callers must keep offset plus size within bytes; the ASSERT_EQ on each recording's total size
// comes before any use.
std::span<const uint8_t> span_of(const Bytes& bytes, size_t offset, size_t size) {
  return std::span<const uint8_t>(bytes).subspan(offset, size);
}

Bytes repeated(uint8_t byte, size_t size) { return Bytes(size, byte); }

// Pins the pure helpers to fixed outputs, so a change in their algorithms shows up here apart from
// any socket behaviour.
TEST(Handshake, UnitKnownAnswers) {
  std::array<uint8_t, 32> secret;
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i);
  Hash256::Bytes all_ff;
  all_ff.fill(0xff);
  const SessionKeys keys = derive_session_keys(secret, Hash256(all_ff));
  EXPECT_EQ(to_hex(keys.i2r), "2145f45e552cb84297c2eb95e26637ba8e8a3228f0033b37ef8f08cb85d883e6");
  EXPECT_EQ(to_hex(keys.r2i), "512c40342d1c5f6e9cadedba2f08c3a653da62fc1d44539f24bc8a7709fcde4e");
  EXPECT_EQ(transcript_hash(repeated(0x01, 4200), repeated(0x02, 4200)).to_hex(),
            "3291a361c3a365439efca56b2618b1d507964397c139c274256bf94becb0a65b");

  EXPECT_EQ(localnet_genesis().to_hex(), kGenesisHex);
  EXPECT_EQ(to_hex(hello_prefix(core::network_magic(core::Network::Localnet), localnet_genesis())),
            "4b5a524c01000000" + std::string(kGenesisHex));
  const std::array<uint8_t, 1> suffix{'R'};
  // The suffix byte is appended after the digest's 32 bytes: 64 'f' digits for the all-0xff hash,
  // followed by the byte 'R'.
  EXPECT_EQ(to_hex(digest_with_suffix(Hash256(all_ff), suffix)), std::string(64, 'f') + "52");
}

// Records every byte that passes one way between two sockets.
asio::awaitable<void> relay(tcp::socket& from, tcp::socket& to, Bytes& record) {
  std::array<uint8_t, 16384> buffer;
  for (;;) {
    const auto [error, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // A read error, normally eof once the source has half-closed, ends the relay.
    if (error) break;
    record.insert(record.end(), buffer.begin(), buffer.begin() + n);
    const auto [write_error, written] = co_await asio::async_write(
        to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (write_error) break;
  }
  boost::system::error_code ignored;
  // Passes the half-close on so the far side's read sees eof; without it drained_to_close at that
  // end would keep waiting and loop.run would not finish.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Draws fixed bytes and records the sizes asked for.
EntropySource fixed_entropy(std::function<uint8_t(size_t)> byte_at, std::vector<size_t>& asked) {
  // asked is captured by reference, so the vector must outlive every draw; the tests keep it in
  // the TEST body, which outlives loop.run.
  return [byte_at, &asked](std::span<uint8_t> out) -> std::expected<void, crypto::CryptoError> {
    asked.push_back(out.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = byte_at(i);
    return {};
  };
}

// A snapshot of the channel taken right after the handshake and before the pings, so the counters
// show only what the handshake used.
struct SideOutcome {
  uint64_t send_counter = 0;
  uint64_t recv_counter = 0;
  Hash256 peer_id;
  Bytes peer_key;
  std::optional<NetMessage> received;
};

// A full handshake, then one Ping{5} each way: the responder's first, the initiator's after it.
asio::awaitable<SideOutcome> side(tcp::socket socket, Role role, HandshakeConfig config) {
  auto channel = co_await handshake(std::move(socket), role, config);
  if (!channel) {
    ADD_FAILURE() << to_string(channel.error());
    co_return SideOutcome{};
  }
  SideOutcome out{
      channel->send_key.counter(), channel->recv_key.counter(), channel->peer_id,
      Bytes(channel->peer_public_key.bytes().begin(), channel->peer_public_key.bytes().end()),
      std::nullopt};
  const auto ping = encode_message(msg::Ping{5});
  // The initiator reads first and the responder writes first, so the two cannot stall with both
  // waiting to read.
  if (role == Role::Initiator) {
    auto received = co_await recv_message(*channel->socket, channel->recv_key);
    if (received) out.received = std::move(*received);
  }
  const auto sealed = seal_frame(channel->send_key, ping);
  EXPECT_TRUE(sealed.has_value());
  EXPECT_TRUE((co_await write_frame(*channel->socket, *sealed)).has_value());
  if (role == Role::Responder) {
    auto received = co_await recv_message(*channel->socket, channel->recv_key);
    if (received) out.received = std::move(*received);
  }
  // Half-closes, then waits for the peer's close, so each side's Ping is read before either socket
  // is destroyed.
  channel->socket->shutdown(tcp::socket::shutdown_send);
  co_await drained_to_close(*channel->socket);
  co_return out;
}

// Both sides draw fixed entropy (the initiator gets bytes 0, 1, 2 and so on, the responder gets
// 0x33), which makes every byte in both directions reproducible.
TEST(Handshake, KnownAnswerOverTcp) {
  Loopback loop;
  const auto initiator_key = identity(0x11);
  const auto responder_key = identity(0x22);
  const auto magic = core::network_magic(core::Network::Localnet);
  std::vector<size_t> initiator_asked;
  std::vector<size_t> responder_asked;
  const HandshakeConfig initiator_config{
      .magic = magic,
      .genesis_hash = localnet_genesis(),
      .identity = initiator_key,
      .entropy = fixed_entropy([](size_t i) { return static_cast<uint8_t>(i); }, initiator_asked)};
  const HandshakeConfig responder_config{
      .magic = magic,
      .genesis_hash = localnet_genesis(),
      .identity = responder_key,
      .entropy = fixed_entropy([](size_t) { return uint8_t{0x33}; }, responder_asked)};

  // initiator <-> relay <-> responder
  auto [initiator_socket, relay_in] = loop.connect();
  auto [relay_out, responder_socket] = loop.connect();
  Bytes i2r;
  Bytes r2i;
  // One relay per direction: relay_forward records initiator-to-responder bytes into i2r, and
  // relay_back records the reply direction into r2i.
  auto relay_forward = loop.spawn(relay(relay_in, relay_out, i2r));
  auto relay_back = loop.spawn(relay(relay_out, relay_in, r2i));
  auto initiator = loop.spawn(side(std::move(initiator_socket), Role::Initiator, initiator_config));
  auto responder = loop.spawn(side(std::move(responder_socket), Role::Responder, responder_config));
  // The relays end after the sides half-close, when their source sockets report eof, so all four
  // tasks finish.
  loop.run();
  const SideOutcome i = take(initiator);
  const SideOutcome r = take(responder);
  take(relay_forward);
  take(relay_back);

  // One draw each: 64 bytes on the initiator for the KEM key seed (reproduced by seed below) and
  // 32 on the responder for encapsulation (reproduced by m).
  EXPECT_EQ(initiator_asked, std::vector<size_t>{64});
  EXPECT_EQ(responder_asked, std::vector<size_t>{32});

  // The initiator's bytes: hello_i, the confirmation, its Ping.
  ASSERT_EQ(i2r.size(), 4 + 4200 + 4 + 4643 + 4 + 25);
  // Each frame starts with a 4-byte little-endian length; in total, hello_i is 4200 bytes, the
  // confirmation 4643 and the Ping frame 25.
  EXPECT_EQ(to_hex(span_of(i2r, 0, 4)), "68100000");
  const Bytes hello_i(i2r.begin() + 4, i2r.begin() + 4204);
  EXPECT_EQ(to_hex(span_of(hello_i, 0, 40)), "4b5a524c01000000" + std::string(kGenesisHex));
  EXPECT_EQ(crypto::sha3_256(hello_i).to_hex(),
            "9bb09c33149cef876d470d72e097bb15a4927f797069b96672d5a5fc4fcb840e");
  // 4643 = a 4627-byte signature plus the 16-byte AEAD tag, and 4627 is also the signature tail of
  // hello_r (8827 - 4200).
  EXPECT_EQ(to_hex(span_of(i2r, 4204, 4)), "23120000");  // 4643

  // The responder's bytes: hello_r, its Ping.
  ASSERT_EQ(r2i.size(), 4 + 8827 + 4 + 25);
  EXPECT_EQ(to_hex(span_of(r2i, 0, 4)), "7b220000");  // 8827
  // Only the 4200-byte body, without the signature, enters the transcript, as responder_script
  // also shows by hashing before it appends the signature.
  const Bytes hello_r_body(r2i.begin() + 4, r2i.begin() + 4204);
  EXPECT_EQ(crypto::sha3_256(hello_r_body).to_hex(),
            "3ce49f6e4c21b5c40b933219137f5303901fc436853f529970461de9978d71ab");

  const Hash256 transcript = transcript_hash(hello_i, hello_r_body);
  EXPECT_EQ(transcript.to_hex(),
            "0d1599d72acfe57bd3e17b2fbb90d2d716e57e3146b71ba771af89e897cad878");

  // The shared secret both ways: decapsulated with the initiator's seed, encapsulated with the
  // responder's 32 bytes.
  std::array<uint8_t, 64> seed;
  for (size_t k = 0; k < seed.size(); ++k) seed[k] = static_cast<uint8_t>(k);
  const auto kem = crypto::kem_keygen(seed);
  // The KEM ciphertext sits right after the 40-byte prefix, in bytes 40..1607 of hello_r.
  const auto ciphertext = std::span<const uint8_t>(hello_r_body).subspan<40, 1568>();
  const auto secret = crypto::kem_decapsulate(kem.decapsulation_key, ciphertext);
  EXPECT_EQ(to_hex(secret), "da2b57f721e220519f2d46b53f24412b704bd016ef6566f053840cc38064a898");
  std::array<uint8_t, 32> m;
  m.fill(0x33);
  // Encapsulating to hello_i's key with m = 32 × 0x33 must reproduce both the secret and the
  // ciphertext the responder sent, which ties the responder's 32 drawn bytes to the exchange.
  const auto encapsulated = crypto::kem_encapsulate_derand(span_of(hello_i, 40, 1568), m);
  ASSERT_TRUE(encapsulated.has_value());
  EXPECT_EQ(encapsulated->shared_secret, secret);
  EXPECT_TRUE(std::equal(ciphertext.begin(), ciphertext.end(), encapsulated->ciphertext.begin()));

  const SessionKeys keys = derive_session_keys(secret, transcript);
  EXPECT_EQ(to_hex(keys.i2r), "5cce4d4797133dfef2d8b9bad4127b3c5e9585152fc3f7f263709289161a699f");
  EXPECT_EQ(to_hex(keys.r2i), "33c038d7393f967b46dff8e094d7bf5e0015a79c170a2a3e8305d803d3ede94b");

  // Identities: each side learned the other's key and id.
  const auto initiator_public = crypto::public_key_of(initiator_key);
  const auto responder_public = crypto::public_key_of(responder_key);
  EXPECT_EQ(r.peer_id.to_hex(), "e5dd6e9d8dc4e6b2f24cadb2d7acb53279e6459cc45a3e2f44eb4680baaf7406");
  EXPECT_EQ(i.peer_id.to_hex(), "80a55b596856168d7a00518865e8c20e7734ddcf68873bd14dd76667859ceeeb");
  // A peer id is the hash of the peer's public key.
  EXPECT_EQ(r.peer_id, core::pubkey_hash(initiator_public));
  EXPECT_TRUE(std::equal(r.peer_key.begin(), r.peer_key.end(), initiator_public.bytes().begin()));
  EXPECT_TRUE(std::equal(i.peer_key.begin(), i.peer_key.end(), responder_public.bytes().begin()));

  // Counters right after the handshake, and the first message frame each way.
  EXPECT_EQ(i.send_counter, 1u);
  EXPECT_EQ(i.recv_counter, 0u);
  EXPECT_EQ(r.send_counter, 0u);
  EXPECT_EQ(r.recv_counter, 1u);
  // The responder's Ping frame starts at 4 + 8827 = 8831 and takes 29 bytes: the 4-byte length
  // plus 25 sealed bytes (a 9-byte message plus the 16-byte tag), sealed at r2i counter 0.
  EXPECT_EQ(to_hex(span_of(r2i, 8831, 29)),
            "1900000043a0f9cda0cd0be781bc1b359d16325520421c76eb2beda949");
  // The initiator's Ping starts at 4 + 4200 + 4 + 4643 = 8851 and is sealed at i2r counter 1.
  EXPECT_EQ(to_hex(span_of(i2r, 8851, 29)),
            "190000009cfa2dbde75dc59ed791bcbaff173c6bedaf9b711a427b53b8");
  EXPECT_EQ(i.received, NetMessage(msg::Ping{5}));
  EXPECT_EQ(r.received, NetMessage(msg::Ping{5}));

  // Frames under the derived i2r key at chosen counters.
  DirectionKey high(keys.i2r, 0x0102030405060708);
  // seal_frame returns no length, so the prefix is written out by hand. Verack encodes to 1 byte,
  // which gives 1 + 16 = 17 sealed bytes.
  EXPECT_EQ("11000000" + to_hex(seal_frame(high, encode_message(msg::Verack{})).value()),
            "1100000019baf540837db3a0d9e97ebbdd012b1233");
  DirectionKey fresh(keys.i2r);
  // An empty plaintext seals to the 16-byte tag alone.
  EXPECT_EQ("10000000" + to_hex(seal_frame(fresh, {}).value()),
            "10000000dab8b4b66ac0f3ae6db9a35cd5d9cdfd");
}

// ---- Failures, each against a scripted counterpart over TCP ----

struct Parties {
  // Both keys are held by reference, so a Parties must not outlive them; FailuresOverTcp keeps the
  // keys as locals for the whole test.
  const crypto::SigningKey& real;   // the identity of the side under test
  const crypto::SigningKey& other;  // the scripted counterpart's identity
  std::array<uint8_t, 4> magic;
  Hash256 genesis;
};

// Layout: 4 magic bytes, the version as 4 little-endian bytes and 32 genesis bytes (the 40-byte
// prefix), then the KEM bytes and the public key. No signature is added.
Bytes build_hello(std::span<const uint8_t, 4> magic, uint32_t version, const Hash256& genesis,
                  std::span<const uint8_t> kem_bytes, const crypto::PublicKey& key) {
  Bytes hello(magic.begin(), magic.end());
  for (int i = 0; i < 4; ++i) hello.push_back(static_cast<uint8_t>(version >> (8 * i)));
  hello.insert(hello.end(), genesis.bytes().begin(), genesis.bytes().end());
  hello.insert(hello.end(), kem_bytes.begin(), kem_bytes.end());
  hello.insert(hello.end(), key.bytes().begin(), key.bytes().end());
  return hello;
}

// Signs digest_with_suffix(transcript, role letter) under kIdentityContext; passing the other
// letter gives a valid signature bound to the wrong role.
Bytes signed_transcript(const crypto::SigningKey& key, const Hash256& transcript, char role) {
  const std::array<uint8_t, 1> suffix{static_cast<uint8_t>(role)};
  const auto context =
      std::span(reinterpret_cast<const uint8_t*>(kIdentityContext.data()), kIdentityContext.size());
  const auto signature =
      crypto::sign_message(key, digest_with_suffix(transcript, suffix), context).value();
  return Bytes(signature.bytes().begin(), signature.bytes().end());
}

asio::awaitable<void> send_raw(tcp::socket& socket, Bytes body) {
  EXPECT_TRUE((co_await write_frame(socket, body)).has_value());
}

// For the initiator-entropy case: the side under test fails before it sends anything, so the
// counterpart only has to drain.
asio::awaitable<void> send_nothing(tcp::socket&) { co_return; }

enum class Confirmation { WrongKey, CounterOne, TooLarge, NotASignature, SignedAsResponder };

// A well-behaved initiator up to its confirmation, which it gets wrong as told.
asio::awaitable<void> initiator_script(tcp::socket& socket, const Parties& p,
                                       Confirmation confirmation) {
  std::array<uint8_t, 64> seed;
  seed.fill(0x55);
  const auto kem = crypto::kem_keygen(seed);
  const Bytes hello_i =
      build_hello(p.magic, 1, p.genesis, kem.encapsulation_key, crypto::public_key_of(p.other));
  EXPECT_TRUE((co_await write_frame(socket, hello_i)).has_value());
  const auto hello_r = co_await read_frame(socket, kHelloRSize);
  if (!hello_r) {
    ADD_FAILURE() << to_string(hello_r.error());
    co_return;
  }
  // Keeps the first kHelloRBodySize bytes, dropping the signature, because only the body enters
  // the transcript.
  const auto body = std::span<const uint8_t>(*hello_r).first(kHelloRBodySize);
  const Hash256 transcript = transcript_hash(hello_i, body);
  const auto secret = crypto::kem_decapsulate(kem.decapsulation_key, body.subspan<40, 1568>());
  const SessionKeys keys = derive_session_keys(secret, transcript);

  Bytes frame;
  switch (confirmation) {
    case Confirmation::WrongKey: {
      // Seals with the r2i key in place of i2r, so opening fails on the responder.
      DirectionKey key(keys.r2i);
      frame = seal_frame(key, signed_transcript(p.other, transcript, 'I')).value();
      break;
    }
    case Confirmation::CounterOne: {
      // The right key at counter 1, while the responder expects the confirmation at 0.
      DirectionKey key(keys.i2r, 1);
      frame = seal_frame(key, signed_transcript(p.other, transcript, 'I')).value();
      break;
    }
    case Confirmation::TooLarge:
      // Raw bytes one past kConfirmationFrameMax, unsealed; the error reports 4644, the length
      // taken from the prefix.
      frame = Bytes(kConfirmationFrameMax + 1, 0);
      break;
    case Confirmation::NotASignature: {
      DirectionKey key(keys.i2r);
      // Sealed correctly, but ten bytes of 1 cannot check as a signature.
      frame = seal_frame(key, Bytes(10, 1)).value();
      break;
    }
    case Confirmation::SignedAsResponder: {
      DirectionKey key(keys.i2r);
      frame = seal_frame(key, signed_transcript(p.other, transcript, 'R')).value();
      break;
    }
  }
  EXPECT_TRUE((co_await write_frame(socket, frame)).has_value());
}

enum class Reply { OtherGenesis, OnlyPrefix, OwnIdentity, SignedAsInitiator, Silent };

// A responder that reads hello_i and answers as told.
asio::awaitable<void> responder_script(tcp::socket& socket, const Parties& p, Reply reply) {
  // The read is bounded by kHelloISize, so the script gets hello_i only when it fits.
  const auto hello_i = co_await read_frame(socket, kHelloISize);
  if (!hello_i) {
    ADD_FAILURE() << to_string(hello_i.error());
    co_return;
  }
  // Silent returns without answering; the side under test, with its 200 ms deadline, times out and
  // closes.
  if (reply == Reply::Silent) co_return;
  const auto encapsulated =
      crypto::kem_encapsulate(std::span<const uint8_t>(*hello_i).subspan(40, 1568)).value();
  // A default-constructed Hash256 stands for a genesis other than p.genesis.
  const Hash256 genesis = reply == Reply::OtherGenesis ? Hash256{} : p.genesis;
  // OwnIdentity answers with the identity of the side under test itself.
  const auto& key = reply == Reply::OwnIdentity ? p.real : p.other;
  Bytes hello_r =
      build_hello(p.magic, 1, genesis, encapsulated.ciphertext, crypto::public_key_of(key));
  // OnlyPrefix cuts hello_r down to the 40-byte prefix and sends no signature.
  if (reply == Reply::OnlyPrefix) hello_r.resize(kHelloPrefixSize);
  if (reply != Reply::OnlyPrefix) {
    const Hash256 transcript = transcript_hash(*hello_i, hello_r);
    const Bytes signature =
        signed_transcript(key, transcript, reply == Reply::SignedAsInitiator ? 'I' : 'R');
    hello_r.insert(hello_r.end(), signature.begin(), signature.end());
  }
  EXPECT_TRUE((co_await write_frame(socket, hello_r)).has_value());
}

asio::awaitable<std::string> real_side(tcp::socket socket, Role role, HandshakeConfig config) {
  const auto channel = co_await handshake(std::move(socket), role, config);
  // Returns "ok" or the error text, so each case compares strings.
  co_return channel ? std::string("ok") : to_string(channel.error());
}

using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

// Runs the script, then reads until the side under test has closed the connection.
asio::awaitable<bool> counterpart(tcp::socket socket, Script script) {
  co_await script(socket);
  // True only if the side under test closed the connection (eof or reset), which checks that every
  // failure ends with a close.
  co_return co_await drained_to_close(socket);
}

TEST(Handshake, FailuresOverTcp) {
  const auto real_key = identity(0x11);
  const auto other_key = identity(0x44);
  const Parties p{real_key, other_key, core::network_magic(core::Network::Localnet),
                  localnet_genesis()};
  const auto devnet_magic = core::network_magic(core::Network::Devnet);
  const Bytes ek(1568, 0);
  const auto other_public = crypto::public_key_of(other_key);
  const auto real_public = crypto::public_key_of(real_key);
  // Builds a full hello and then resizes it: 40 keeps only the prefix, 39 cuts into it, and 4201
  // adds one zero byte.
  const auto hello_i = [&](std::span<const uint8_t, 4> magic, uint32_t version,
                           const crypto::PublicKey& key, size_t size) {
    Bytes hello = build_hello(magic, version, p.genesis, ek, key);
    hello.resize(size);
    return hello;
  };
  const auto raw = [](Bytes body) -> Script {
    // body is captured by value, so each Script still holds its bytes when it runs inside
    // loop.run.
    return [body](tcp::socket& socket) { return send_raw(socket, body); };
  };
  const auto initiator = [&](Confirmation c) -> Script {
    // p is captured by reference; it outlives the loop, which runs within the same TEST body.
    return [&p, c](tcp::socket& socket) { return initiator_script(socket, p, c); };
  };
  const auto responder = [&](Reply r) -> Script {
    return [&p, r](tcp::socket& socket) { return responder_script(socket, p, r); };
  };
  using std::chrono::milliseconds;

  // The expected texts fix the order of the checks. Magic comes before version (a devnet hello
  // with version 2 reports the wrong network), version comes before length, and the 4200-byte read
  // bound comes before parsing (4201 bytes reports frame too large).
  const struct {
    const char* name;
    Role role;  // of the side under test
    Script script;
    std::string error;
    // Ten seconds covers real post-quantum work; only the silent-responder case shortens it.
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
    bool entropy_fails = false;
  } cases[] = {
      {"another magic", Role::Responder, raw(hello_i(devnet_magic, 1, other_public, 4200)),
       "peer is on another network or genesis"},
      {"another magic, version 2", Role::Responder, raw(hello_i(devnet_magic, 2, other_public, 40)),
       "peer is on another network or genesis"},
      {"another genesis", Role::Initiator, responder(Reply::OtherGenesis),
       "peer is on another network or genesis"},
      {"version 2, wrong length", Role::Responder, raw(hello_i(p.magic, 2, other_public, 40)),
       "unsupported protocol version 2"},
      {"39-byte hello", Role::Responder, raw(hello_i(p.magic, 1, other_public, 39)),
       "malformed message: short hello"},
      {"40-byte hello_i", Role::Responder, raw(hello_i(p.magic, 1, other_public, 40)),
       "malformed message: hello_i length"},
      {"40-byte hello_r", Role::Initiator, responder(Reply::OnlyPrefix),
       "malformed message: hello_r length"},
      {"hello_i over 4200 bytes", Role::Responder, raw(hello_i(p.magic, 1, other_public, 4201)),
       "frame too large (4201 bytes)"},
      {"own identity in hello_i", Role::Responder, raw(hello_i(p.magic, 1, real_public, 4200)),
       "connected to self"},
      {"own identity in hello_r", Role::Initiator, responder(Reply::OwnIdentity),
       "connected to self"},
      {"hello_r signed over I", Role::Initiator, responder(Reply::SignedAsInitiator),
       "peer authentication failed"},
      {"confirmation under the wrong key", Role::Responder, initiator(Confirmation::WrongKey),
       "peer authentication failed"},
      {"confirmation at counter 1", Role::Responder, initiator(Confirmation::CounterOne),
       "peer authentication failed"},
      {"confirmation of 4644 bytes", Role::Responder, initiator(Confirmation::TooLarge),
       "frame too large (4644 bytes)"},
      {"confirmation not a signature", Role::Responder, initiator(Confirmation::NotASignature),
       "peer authentication failed"},
      {"confirmation signed over R", Role::Responder, initiator(Confirmation::SignedAsResponder),
       "peer authentication failed"},
      {"responder never answers", Role::Initiator, responder(Reply::Silent), "handshake timed out",
       milliseconds(200)},
      {"hello_i with an invalid KEM key", Role::Responder, raw([&] {
         Bytes hello = hello_i(p.magic, 1, other_public, 4200);
         // Overwrites the whole KEM key (bytes 40..1607) with 0xff, which has to end as an
         // authentication failure.
         std::fill(hello.begin() + 40, hello.begin() + 1608, 0xff);
         return hello;
       }()),
       "peer authentication failed"},
      {"initiator's entropy fails", Role::Initiator, send_nothing, "peer authentication failed",
       std::chrono::seconds(10), true},
      {"responder's entropy fails", Role::Responder, raw(hello_i(p.magic, 1, other_public, 4200)),
       "peer authentication failed", std::chrono::seconds(10), true},
  };
  const EntropySource failing_entropy =
      [](std::span<uint8_t>) -> std::expected<void, crypto::CryptoError> {
    // An RngFailed draw is expected to show up as "peer authentication failed".
    return std::unexpected(crypto::CryptoError{crypto::CryptoError::Kind::RngFailed});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Loopback per case, so no sockets or tasks carry over between cases.
    Loopback loop;
    auto [dialled, accepted] = loop.connect();
    // The dialling end plays the initiator and the accepted end the responder, whichever one is
    // under test.
    tcp::socket& real_socket = c.role == Role::Initiator ? dialled : accepted;
    tcp::socket& other_socket = c.role == Role::Initiator ? accepted : dialled;
    std::vector<size_t> entropy_asked;
    const HandshakeConfig config{
        .magic = p.magic,
        .genesis_hash = p.genesis,
        .identity = real_key,
        .deadline = c.deadline,
        .entropy = c.entropy_fails
                       ? failing_entropy
                       : fixed_entropy([](size_t) { return uint8_t{7}; }, entropy_asked)};
    auto real = loop.spawn(real_side(std::move(real_socket), c.role, config));
    auto other = loop.spawn(counterpart(std::move(other_socket), c.script));
    loop.run();
    EXPECT_EQ(take(real), c.error);
    EXPECT_TRUE(take(other)) << "the counterpart did not see the connection close";
    if (c.error == "connected to self" && c.role == Role::Responder) {
      // A responder that finds its own identity in hello_i must stop before encapsulating, so it
      // draws no entropy.
      EXPECT_TRUE(entropy_asked.empty()) << "encapsulated to its own key";
    }
  }
}

}  // namespace
}  // namespace kzr::network
