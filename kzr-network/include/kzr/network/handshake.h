// The KZR-PQ-1 handshake ("KZR-PQ-1: ML-KEM-1024 + ChaCha20-Poly1305, ML-DSA-87 node
// identity"): both ends check that they run the same network and genesis block, authenticate
// each other's long-term ML-DSA-87 identity, agree on a fresh ML-KEM-1024 shared secret and
// derive one frame key per direction.
//
// Hello prefix (40 bytes): network magic (4 bytes, as stored) ‖ protocol version 1 (u32 LE) ‖
// genesis block hash (32).
//
//   hello_i, initiator to responder, one plain frame of exactly 4200 bytes:
//     0     40    hello prefix
//     40    1568  ephemeral ML-KEM-1024 encapsulation key
//     1608  2592  initiator's ML-DSA-87 identity public key
//   hello_r, responder to initiator, one plain frame of exactly 8827 bytes:
//     0     40    hello prefix
//     40    1568  ML-KEM-1024 ciphertext to the initiator's key
//     1608  2592  responder's identity public key                  (bytes 0..4199: the body)
//     4200  4627  responder's signature over T ‖ "R"
//   confirmation, initiator to responder: one sealed frame (i2r key, counter 0) whose plaintext
//     is the initiator's 4627-byte signature over T ‖ "I".
//
// T = tagged_hash("KZR/p2p-transcript/v1", hello_i ‖ hello_r body). Both signatures use the
// ML-DSA context "KZR/p2p-identity/v1". The keys: for each tag "KZR/p2p-key/i2r/v1",
// "KZR/p2p-key/r2i/v1", the first 32 bytes of SHA3-512(18 ‖ tag ‖ u32 LE 32 ‖ shared secret ‖ T).
//
// Steps of the initiator: 1. draw 64 bytes and make the ephemeral KEM key pair; 2. send hello_i;
// 3. read hello_r (at most 8827 bytes); 4. check it: "short hello" under 40 bytes, then network
// (magic and genesis), then version, then its length, then the key and the signature encodings,
// then "connected to self"; 5. verify the responder's signature over T ‖ "R"; 6. decapsulate;
// 7. derive the keys; 8. send the confirmation; 9. done (send counter 1, receive counter 0).
// Steps of the responder: 1. read hello_i (at most 4200 bytes); 2. check it in the same order
// (key encoding, then "connected to self", before anything is encapsulated); 3. encapsulate with
// 32 drawn bytes; 4. build hello_r and sign T ‖ "R"; 5. send it; 6. derive the keys; 7. read the
// confirmation (at most 4643 bytes), open it and verify it; 8. done (send 0, receive 1).
// A failure at any step ends the handshake with its error and closes the connection; nothing is
// sent to the peer about it, nothing is kept and there is no retry. The whole exchange runs
// against one deadline (`HandshakeTimedOut`). Every cryptographic or entropy failure is
// `AuthenticationFailed`. The seed, the shared secret and the key buffers are wiped after use.
//
// Threads: `handshake` runs on the executor of the coroutine that awaits it (the connection's
// strand); the crypto runs inline (well under a millisecond per side). It shares nothing with
// other connections; the identity key is only read.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kzr/crypto/random.h"
#include "kzr/crypto/signature.h"
#include "kzr/network/frame.h"
#include "kzr/network/transport_error.h"

namespace kzr::network {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kHelloPrefixSize = 40;
inline constexpr size_t kHelloISize = 4200;
inline constexpr size_t kHelloRBodySize = 4200;
inline constexpr size_t kHelloRSize = 8827;
inline constexpr size_t kConfirmationFrameMax = 4643;
inline constexpr std::string_view kTranscriptTag = "KZR/p2p-transcript/v1";
inline constexpr std::string_view kIdentityContext = "KZR/p2p-identity/v1";

enum class Role : uint8_t { Initiator, Responder };

// Fills its argument with secret random bytes, or fails.
using EntropySource = std::function<std::expected<void, crypto::CryptoError>(std::span<uint8_t>)>;

struct HandshakeConfig {
  std::array<uint8_t, 4> magic;  // core::network_magic(network)
  Hash256 genesis_hash;
  const crypto::SigningKey& identity;  // must outlive the handshake
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
  // The initiator's 64-byte KEM seed and the responder's 32-byte encapsulation input.
  EntropySource entropy = crypto::os_random;
};

// A connection after a successful handshake. `socket` is shared by the session (the only
// reader) and its writer (the only writer); dropping the write half is shutting down its
// sending direction.
struct SecureChannel {
  crypto::PublicKey peer_public_key;
  Hash256 peer_id;  // core::pubkey_hash(peer_public_key)
  std::shared_ptr<tcp::socket> socket;
  DirectionKey send_key;
  DirectionKey recv_key;
};

// The two frame keys of a connection; wiped when dropped.
struct SessionKeys {
  std::array<uint8_t, 32> i2r;  // initiator to responder
  std::array<uint8_t, 32> r2i;  // responder to initiator

  SessionKeys() = default;
  SessionKeys(SessionKeys&&) = default;  // the moved-from copy is wiped when it is dropped
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  ~SessionKeys();
};

[[nodiscard]] std::array<uint8_t, kHelloPrefixSize> hello_prefix(std::span<const uint8_t, 4> magic,
                                                                 const Hash256& genesis_hash);
[[nodiscard]] std::vector<uint8_t> digest_with_suffix(const Hash256& digest,
                                                      std::span<const uint8_t> suffix);
[[nodiscard]] Hash256 transcript_hash(std::span<const uint8_t> hello_i,
                                      std::span<const uint8_t> hello_r_body);
[[nodiscard]] SessionKeys derive_session_keys(std::span<const uint8_t, 32> shared_secret,
                                              const Hash256& transcript);

// Runs the handshake on a connected socket, which it consumes: on success it moves into the
// channel, on failure it is closed. Io errors carry "early eof" or the system error's text.
asio::awaitable<std::expected<SecureChannel, TransportError>> handshake(tcp::socket socket,
                                                                        Role role,
                                                                        HandshakeConfig config);

}  // namespace kzr::network
