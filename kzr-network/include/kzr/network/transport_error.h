// The error of the whole peer transport: handshake, frames and message decoding.
//
// Each kind has one fixed English text (`to_string`); the peer session reports these texts in
// its events and scores a peer on `MalformedMessage`. Plain values, usable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kzr::network {

struct TransportError {
  enum class Kind : uint8_t {
    Io,                    // "io: {detail}"
    HandshakeTimedOut,     // "handshake timed out"
    WrongNetwork,          // "peer is on another network or genesis"
    UnsupportedVersion,    // "unsupported protocol version {value}"
    AuthenticationFailed,  // "peer authentication failed"
    FrameTooLarge,         // "frame too large ({value} bytes)"
    DecryptionFailed,      // "decryption failed (tampered, replayed or reordered frame)"
    MalformedMessage,      // "malformed message: {detail}"
    ConnectedToSelf,       // "connected to self"
  };

  Kind kind;
  std::string detail = {};  // Io: the error's text; MalformedMessage: what was wrong
  uint64_t value = 0;       // UnsupportedVersion: the peer's version; FrameTooLarge: the length

  static TransportError io(std::string text) {
    return {.kind = Kind::Io, .detail = std::move(text)};
  }
  static TransportError unsupported_version(uint32_t version) {
    return {.kind = Kind::UnsupportedVersion, .value = version};
  }
  static TransportError frame_too_large(uint64_t length) {
    return {.kind = Kind::FrameTooLarge, .value = length};
  }
  static TransportError malformed(std::string text) {
    return {.kind = Kind::MalformedMessage, .detail = std::move(text)};
  }
  // A kind without a value: HandshakeTimedOut, WrongNetwork, AuthenticationFailed,
  // DecryptionFailed, ConnectedToSelf.
  static TransportError of(Kind kind) { return {.kind = kind}; }

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

[[nodiscard]] std::string to_string(const TransportError& error);

}  // namespace kzr::network
