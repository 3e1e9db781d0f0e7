/*
 * Turns a TransportError into one line of text. Most kinds map to fixed words. Io and
 * MalformedMessage append the error's detail string, and UnsupportedVersion and FrameTooLarge
 * format its numeric value into the text.
 */
#include "kzr/network/transport_error.h"

#include <fmt/format.h>

namespace kzr::network {

std::string to_string(const TransportError& error) {
  using Kind = TransportError::Kind;
  switch (error.kind) {
    case Kind::Io:
      return "io: " + error.detail;
    case Kind::HandshakeTimedOut:
      return "handshake timed out";
    case Kind::WrongNetwork:
      return "peer is on another network or genesis";
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported protocol version {}", error.value);
    case Kind::AuthenticationFailed:
      return "peer authentication failed";
    case Kind::FrameTooLarge:
      return fmt::format("frame too large ({} bytes)", error.value);
    case Kind::DecryptionFailed:
      return "decryption failed (tampered, replayed or reordered frame)";
    case Kind::MalformedMessage:
      return "malformed message: " + error.detail;
    case Kind::ConnectedToSelf:
      return "connected to self";
  }
  // Reached only when kind holds a value that matches none of the listed enumerators, because
  // every case above returns.
  return "unknown transport error";
}

}  // namespace kzr::network
