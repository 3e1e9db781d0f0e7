/*
 * Runs a mutually authenticated key exchange over a TCP socket. The initiator sends an ephemeral
 * KEM encapsulation key with its identity key. The responder answers with a ciphertext, its
 * identity key and an ML-DSA-87 signature over the transcript, and the initiator replies with its
 * own transcript signature, sealed under the new initiator-to-responder key. Both sides hash the
 * same bytes into the transcript: hello_i, then the responder's hello body without its signature.
 * From the KEM shared secret and that transcript they derive one key per direction. handshake()
 * races the chosen role's steps against a deadline and, on success, gives the socket to the
 * returned SecureChannel.
 */
#include "kzr/network/handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kzr/core/ids.h"
#include "kzr/crypto/hash.h"
#include "kzr/crypto/keccak.h"
#include "kzr/crypto/kem.h"

namespace kzr::network {
namespace {

using Kind = TransportError::Kind;
using Result = std::expected<SecureChannel, TransportError>;

// Two tags so that the same secret and transcript still yield a different key for each direction.
constexpr std::string_view kKeyTagI2r = "KZR/p2p-key/i2r/v1";
constexpr std::string_view kKeyTagR2i = "KZR/p2p-key/r2i/v1";
// Offsets into a hello as build_hello lays it out: prefix, then the KEM field, then the identity
// key, and in hello_r the signature after the body.
constexpr size_t kKemKeyOffset = 40;  // the encapsulation key, or the ciphertext
constexpr size_t kIdentityKeyOffset = 1608;
constexpr size_t kSignatureOffset = 4200;

// A view over the characters, not a copy; it is valid only while text is.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Secret bytes that are wiped when they leave scope.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};
  Secret() = default;
  // With copying deleted, a Secret can't be duplicated into a second copy of the bytes.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::unexpected<TransportError> fail(Kind kind) {
  return std::unexpected(TransportError::of(kind));
}

// The checks both roles make on a received hello, up to its length, in this order.
std::expected<void, TransportError> check_hello(std::span<const uint8_t> hello,
                                                const HandshakeConfig& config, size_t expected_size,
                                                const char* length_text) {
  // A hello shorter than the prefix can't be compared, so it is refused before any field is read.
  if (hello.size() < kHelloPrefixSize)
    return std::unexpected(TransportError::malformed("short hello"));
  const auto prefix = hello_prefix(config.magic, config.genesis_hash);
  // Bytes 4 to 7, the version, are left out here, so a peer on the same network with another
  // version gets unsupported_version instead of WrongNetwork.
  const bool same_magic = std::equal(prefix.begin(), prefix.begin() + 4, hello.begin());
  const bool same_genesis = std::equal(prefix.begin() + 8, prefix.end(), hello.begin() + 8);
  if (!same_magic || !same_genesis) return fail(Kind::WrongNetwork);
  // Read little-endian, the byte order hello_prefix writes the version in.
  const uint32_t version = uint32_t{hello[4]} | uint32_t{hello[5]} << 8 | uint32_t{hello[6]} << 16 |
                           uint32_t{hello[7]} << 24;
  if (version != kProtocolVersion) {
    return std::unexpected(TransportError::unsupported_version(version));
  }
  // The size is checked last, so a peer of another network or version is reported as such even
  // when its hello has another length.
  if (hello.size() != expected_size) return std::unexpected(TransportError::malformed(length_text));
  return {};
}

// Callers have already checked the exact hello size, so the fixed-offset subspan is in range; a
// key that fails to parse counts as AuthenticationFailed, not as malformed.
std::expected<crypto::PublicKey, TransportError> peer_identity(std::span<const uint8_t> hello) {
  auto key = crypto::parse_public_key(crypto::SignatureAlgorithm::MlDsa87,
                                      hello.subspan(kIdentityKeyOffset, crypto::kPublicKeySize));
  if (!key) return fail(Kind::AuthenticationFailed);
  return std::move(*key);
}

// The signed message is the transcript followed by a role letter under kIdentityContext, so the
// responder's "R" signature can't pass as the initiator's "I" confirmation.
bool verify_peer(const crypto::PublicKey& key, const Hash256& transcript, std::string_view role,
                 const crypto::Signature& signature) {
  return crypto::verify_signature(key, digest_with_suffix(transcript, bytes_of(role)),
                                  bytes_of(kIdentityContext), signature)
      .has_value();
}

// Any signing failure is reported as AuthenticationFailed.
std::expected<crypto::Signature, TransportError> sign_transcript(const crypto::SigningKey& identity,
                                                                 const Hash256& transcript,
                                                                 std::string_view role) {
  auto signature = crypto::sign_message(identity, digest_with_suffix(transcript, bytes_of(role)),
                                        bytes_of(kIdentityContext));
  if (!signature) return fail(Kind::AuthenticationFailed);
  return std::move(*signature);
}

// The responder passes kHelloRSize as capacity, so appending the signature after the body doesn't
// regrow the vector.
std::vector<uint8_t> build_hello(const HandshakeConfig& config, std::span<const uint8_t> kem_bytes,
                                 const crypto::PublicKey& own_key, size_t capacity) {
  std::vector<uint8_t> hello;
  hello.reserve(capacity);
  const auto prefix = hello_prefix(config.magic, config.genesis_hash);
  hello.insert(hello.end(), prefix.begin(), prefix.end());
  hello.insert(hello.end(), kem_bytes.begin(), kem_bytes.end());
  hello.insert(hello.end(), own_key.bytes().begin(), own_key.bytes().end());
  return hello;
}

// Sends hello_i, checks and verifies hello_r, derives the keys, then sends the sealed
// confirmation; each failure returns at once and leaves the socket to handshake().
asio::awaitable<Result> run_initiator(tcp::socket& socket, const HandshakeConfig& config) {
  const crypto::PublicKey own_key = crypto::public_key_of(config.identity);

  // 1. The ephemeral KEM key pair from 64 drawn bytes.
  std::optional<crypto::KemKeyPair> kem;
  {
    Secret<crypto::kKemSeedSize> seed;
    // If no entropy can be drawn, the handshake fails; the seed is wiped on leaving the block
    // either way.
    if (!config.entropy(seed.bytes)) co_return fail(Kind::AuthenticationFailed);
    kem.emplace(crypto::kem_keygen(seed.bytes));
  }

  // 2. hello_i.
  const std::vector<uint8_t> hello_i =
      build_hello(config, kem->encapsulation_key, own_key, kHelloISize);
  if (auto sent = co_await write_frame(socket, hello_i); !sent) {
    co_return std::unexpected(sent.error());
  }

  // 3, 4. hello_r and its checks.
  const auto hello_r = co_await read_frame(socket, kHelloRSize);
  if (!hello_r) co_return std::unexpected(hello_r.error());
  // The read caps the frame at kHelloRSize, and check_hello then demands exactly that size, which
  // keeps the fixed offsets below in range.
  if (auto checked = check_hello(*hello_r, config, kHelloRSize, "hello_r length"); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto peer_key = peer_identity(*hello_r);
  if (!peer_key) co_return std::unexpected(peer_key.error());
  const auto signature = crypto::parse_signature(crypto::SignatureAlgorithm::MlDsa87,
                                                 std::span(*hello_r).subspan(kSignatureOffset));
  if (!signature) co_return fail(Kind::AuthenticationFailed);
  // A connection to ourselves shows as our own identity key, caught before any signature is
  // verified.
  if (*peer_key == own_key) co_return fail(Kind::ConnectedToSelf);

  // 5. The responder's signature over the transcript.
  const std::span<const uint8_t> body = std::span(*hello_r).first(kHelloRBodySize);
  const Hash256 transcript = transcript_hash(hello_i, body);
  if (!verify_peer(*peer_key, transcript, "R", *signature)) {
    co_return fail(Kind::AuthenticationFailed);
  }

  // 6, 7. The shared secret and the direction keys.
  Secret<crypto::kKemSharedSecretSize> shared;
  shared.bytes = crypto::kem_decapsulate(kem->decapsulation_key,
                                         body.subspan<kKemKeyOffset, crypto::kKemCiphertextSize>());
  // Drops the decapsulation key as soon as its only use is done.
  kem.reset();
  const SessionKeys keys = derive_session_keys(shared.bytes, transcript);
  // Wiped at once instead of when the coroutine ends, which may be after the awaits below.
  OPENSSL_cleanse(shared.bytes.data(), shared.bytes.size());
  // The initiator sends under i2r and receives under r2i; the responder holds the opposite pair.
  DirectionKey send_key(keys.i2r);
  DirectionKey recv_key(keys.r2i);

  // 8. The confirmation.
  const auto confirmation = sign_transcript(config.identity, transcript, "I");
  if (!confirmation) co_return std::unexpected(confirmation.error());
  // Sealing under the derived key means only the holder of the shared secret can open the
  // confirmation, which ties the initiator's identity to this key exchange.
  const auto sealed = seal_frame(send_key, confirmation->bytes());
  if (!sealed) co_return fail(Kind::AuthenticationFailed);
  if (auto sent = co_await write_frame(socket, *sealed); !sent) {
    co_return std::unexpected(sent.error());
  }

  // 9.
  const Hash256 peer_id = core::pubkey_hash(*peer_key);
  // The socket field stays null here; handshake() fills it on success.
  co_return SecureChannel{std::move(*peer_key), peer_id, nullptr, std::move(send_key),
                          std::move(recv_key)};
}

// Reads and checks hello_i, encapsulates to its ephemeral key, sends hello_r with a signature,
// then reads and verifies the initiator's sealed confirmation.
asio::awaitable<Result> run_responder(tcp::socket& socket, const HandshakeConfig& config) {
  const crypto::PublicKey own_key = crypto::public_key_of(config.identity);

  // 1, 2. hello_i and its checks; nothing is encapsulated to our own key.
  const auto hello_i = co_await read_frame(socket, kHelloISize);
  if (!hello_i) co_return std::unexpected(hello_i.error());
  if (auto checked = check_hello(*hello_i, config, kHelloISize, "hello_i length"); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto peer_key = peer_identity(*hello_i);
  if (!peer_key) co_return std::unexpected(peer_key.error());
  // Checked before encapsulating, so no entropy is drawn for a connection to ourselves.
  if (*peer_key == own_key) co_return fail(Kind::ConnectedToSelf);

  // 3. Encapsulation to the initiator's ephemeral key with 32 drawn bytes.
  crypto::KemCiphertext ciphertext;
  Secret<crypto::kKemSharedSecretSize> shared;
  {
    Secret<32> m;
    if (!config.entropy(m.bytes)) co_return fail(Kind::AuthenticationFailed);
    // The encapsulation key comes from the initiator's hello at its fixed offset; a key the KEM
    // rejects fails as AuthenticationFailed.
    auto encapsulated = crypto::kem_encapsulate_derand(
        std::span(*hello_i).subspan(kKemKeyOffset, crypto::kKemEncapsulationKeySize), m.bytes);
    if (!encapsulated) co_return fail(Kind::AuthenticationFailed);
    ciphertext = encapsulated->ciphertext;
    shared.bytes = encapsulated->shared_secret;
    // Leaves shared as the only copy of the secret once the block ends.
    OPENSSL_cleanse(encapsulated->shared_secret.data(), encapsulated->shared_secret.size());
  }

  // 4, 5. hello_r: the body, then our signature over the transcript.
  std::vector<uint8_t> hello_r = build_hello(config, ciphertext, own_key, kHelloRSize);
  // Hashed while hello_r still holds only the body, the same bytes the initiator takes with
  // first(kHelloRBodySize).
  const Hash256 transcript = transcript_hash(*hello_i, hello_r);
  const auto signature = sign_transcript(config.identity, transcript, "R");
  if (!signature) co_return std::unexpected(signature.error());
  hello_r.insert(hello_r.end(), signature->bytes().begin(), signature->bytes().end());

  // 6. The direction keys, derived before the send so that the secret is wiped at once.
  const SessionKeys keys = derive_session_keys(shared.bytes, transcript);
  OPENSSL_cleanse(shared.bytes.data(), shared.bytes.size());
  DirectionKey send_key(keys.r2i);
  DirectionKey recv_key(keys.i2r);

  if (auto sent = co_await write_frame(socket, hello_r); !sent) {
    co_return std::unexpected(sent.error());
  }

  // 7. The initiator's confirmation.
  const auto frame = co_await read_frame(socket, kConfirmationFrameMax);
  if (!frame) co_return std::unexpected(frame.error());
  const auto plaintext = open_frame(recv_key, *frame);
  if (!plaintext) co_return fail(Kind::AuthenticationFailed);
  const auto confirmation =
      crypto::parse_signature(crypto::SignatureAlgorithm::MlDsa87, *plaintext);
  // A plaintext that isn't a signature and a signature that doesn't verify both fail as
  // AuthenticationFailed.
  if (!confirmation || !verify_peer(*peer_key, transcript, "I", *confirmation)) {
    co_return fail(Kind::AuthenticationFailed);
  }

  // 8.
  const Hash256 peer_id = core::pubkey_hash(*peer_key);
  co_return SecureChannel{std::move(*peer_key), peer_id, nullptr, std::move(send_key),
                          std::move(recv_key)};
}

// Returns the chosen coroutine's awaitable without awaiting it; the caller awaits it.
asio::awaitable<Result> run_steps(tcp::socket& socket, Role role, const HandshakeConfig& config) {
  if (role == Role::Initiator) return run_initiator(socket, config);
  return run_responder(socket, config);
}

}  // namespace

// Both direction keys are wiped when a SessionKeys is destroyed, as each role's local keys are
// once its DirectionKey pair is built.
SessionKeys::~SessionKeys() {
  OPENSSL_cleanse(i2r.data(), i2r.size());
  OPENSSL_cleanse(r2i.data(), r2i.size());
}

std::array<uint8_t, kHelloPrefixSize> hello_prefix(std::span<const uint8_t, 4> magic,
                                                   const Hash256& genesis_hash) {
  std::array<uint8_t, kHelloPrefixSize> prefix{};
  std::copy(magic.begin(), magic.end(), prefix.begin());
  // Bytes 4 to 7 hold the version, lowest byte first.
  for (int i = 0; i < 4; ++i) prefix[4 + i] = static_cast<uint8_t>(kProtocolVersion >> (8 * i));
  std::copy(genesis_hash.bytes().begin(), genesis_hash.bytes().end(), prefix.begin() + 8);
  return prefix;
}

// For example, the role "R" gives the digest bytes followed by one byte, 'R'.
std::vector<uint8_t> digest_with_suffix(const Hash256& digest, std::span<const uint8_t> suffix) {
  std::vector<uint8_t> out(digest.bytes().begin(), digest.bytes().end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

// Both roles must pass the same bytes in this order; the hello_r body excludes the signature.
Hash256 transcript_hash(std::span<const uint8_t> hello_i, std::span<const uint8_t> hello_r_body) {
  return crypto::tagged_hash(kTranscriptTag, {hello_i, hello_r_body});
}

SessionKeys derive_session_keys(std::span<const uint8_t, 32> shared_secret,
                                const Hash256& transcript) {
  SessionKeys keys;
  // Each key is SHA3-512 over a length-prefixed tag, the key length 32 as four little-endian
  // bytes, the shared secret and the transcript; the first 32 of the 64 output bytes are kept, and
  // the Secret wipes the digest.
  const auto derive = [&](std::string_view tag, std::array<uint8_t, 32>& out) {
    // Both tags are short enough for their length to fit in one byte.
    const std::array<uint8_t, 1> tag_length{static_cast<uint8_t>(tag.size())};
    const std::array<uint8_t, 4> key_length{32, 0, 0, 0};
    Secret<64> digest;
    digest.bytes = crypto::Sha3_512()
                       .absorb(tag_length)
                       .absorb(bytes_of(tag))
                       .absorb(key_length)
                       .absorb(shared_secret)
                       .absorb(transcript.span())
                       .finish();
    std::copy_n(digest.bytes.begin(), out.size(), out.begin());
  };
  derive(kKeyTagI2r, keys.i2r);
  derive(kKeyTagR2i, keys.r2i);
  return keys;
}

asio::awaitable<std::expected<SecureChannel, TransportError>> handshake(tcp::socket socket,
                                                                        Role role,
                                                                        HandshakeConfig config) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  // A failure to set no_delay is ignored and the handshake goes on.
  socket.set_option(tcp::no_delay(true), ignored);

  // Starts as the timeout error, so it is the result when the timer wins the race.
  Result result = fail(Kind::HandshakeTimedOut);
  asio::steady_timer deadline(co_await asio::this_coro::executor, config.deadline);
  try {
    auto outcome =
        co_await (run_steps(socket, role, config) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) result = std::move(std::get<0>(outcome));
  } catch (const std::exception&) {
    // Only a caller that cancels the whole handshake gets here: both branches were aborted.
    result =
        std::unexpected(io_error(asio::error::make_error_code(asio::error::operation_aborted)));
  }
  // The socket moves into the channel only on success; on failure it is destroyed with the
  // coroutine frame.
  if (result) result->socket = std::make_shared<tcp::socket>(std::move(socket));
  co_return result;
}

}  // namespace kzr::network
