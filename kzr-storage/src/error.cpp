/*
 * Turns a StoreError into a one-line message chosen by its kind: the database text, the corrupt
 * record's label, the disabled network's name, or a genesis mismatch; a kind outside these cases
 * gives an empty string.
 */
#include "kzr/storage/error.h"

namespace kzr::storage {

std::string store_error_fmt(const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::Database:
      return "database: " + error.text;
    case StoreError::Kind::Corrupt:
      return "corrupt record: " + std::string(error.label);
    case StoreError::Kind::NetworkDisabled:
      return "network " + std::string(core::network_name(error.network)) + " is disabled";
    case StoreError::Kind::GenesisMismatch:
      return "database belongs to a different network/genesis";
  }
  return {};
}

}  // namespace kzr::storage
