// The error of every chain-database operation.
//
// The store's own errors never leave the chain database: each one is turned, at the call that
// produced it, into `StoreError::Database` holding the store's display text, and released. A
// stored record that is missing or cannot be read is `StoreError::Corrupt` with a fixed label
// naming the record ("tip", "utxo", "undo", ...). Plain values; every function is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kzr/core/params.h"

namespace kzr::storage {

struct StoreError {
  enum class Kind : uint8_t {
    Database,         // a failure of the store; `text` holds its display text
    Corrupt,          // a bad or missing record; `label` names it
    NetworkDisabled,  // `network` cannot be opened
    GenesisMismatch,  // the file belongs to another network or genesis block
  };

  Kind kind = Kind::Database;
  std::string text;
  std::string_view label;  // always a string literal
  core::Network network = core::Network::Localnet;

  [[nodiscard]] static StoreError database(std::string text) {
    StoreError error;
    error.text = std::move(text);
    return error;
  }
  [[nodiscard]] static StoreError corrupt(std::string_view label) {
    StoreError error;
    error.kind = Kind::Corrupt;
    error.label = label;
    return error;
  }
  [[nodiscard]] static StoreError network_disabled(core::Network network) {
    StoreError error;
    error.kind = Kind::NetworkDisabled;
    error.network = network;
    return error;
  }
  [[nodiscard]] static StoreError genesis_mismatch() {
    StoreError error;
    error.kind = Kind::GenesisMismatch;
    return error;
  }

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// "database: {text}", "corrupt record: {label}", "network {name} is disabled",
// "database belongs to a different network/genesis".
[[nodiscard]] std::string store_error_fmt(const StoreError& error);

}  // namespace kzr::storage
