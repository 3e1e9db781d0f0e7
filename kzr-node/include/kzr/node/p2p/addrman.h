// The address book: the peer addresses the node has heard of, where it heard of them and how
// connecting to them went.
//
// It decides which addresses to keep (per-source and per-group limits on untried entries, 1000
// entries at most), which to hand to a peer that asks (`sample`: only addresses that have worked)
// and in which order the dialler tries them (`select_for_dial`: back-off after failures, one
// address per public network group, known-good and untried addresses alternating).
//
// Keys are canonical socket-address texts (`format_socket_addr`). The map's iteration order
// depends on the process's hash key, so every result that could depend on it is sorted by text
// (bytewise) first; random choices come only from the caller's xorshift state. Two books with
// the same entries and the same state give the same answers.
//
// The book has no lock of its own: it lives in the peer table and every use holds the table's
// lock. Plain value type; not thread-safe by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/node/keyed_hash.h"

namespace kzr::node::p2p {

// One known address. Field order is the order of the file and API records.
struct AddrInfo {
  std::string addr{};    // canonical "ip:port"; also the key
  std::string source{};  // "manual", or the network group of the peer that announced it
  std::string group{};   // net_group of `addr`
  uint64_t added = 0;    // Unix seconds
  uint64_t last_try = 0;
  uint64_t last_success = 0;  // 0: never connected ("untried")
  uint32_t failures = 0;      // failed attempts since the last success

  [[nodiscard]] bool tried() const { return last_success != 0; }

  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

inline constexpr size_t kAddrManCapacity = 1000;
inline constexpr size_t kMaxUntriedPerSource = 64;
inline constexpr size_t kMaxUntriedPerGroup = 8;
inline constexpr uint32_t kMaxFailures = 10;
inline constexpr uint64_t kRecentSuccessSeconds = 7 * 24 * 60 * 60;
inline constexpr std::string_view kManualSource = "manual";

// Seconds to wait after a failed attempt: 10 doubled per failure (at most 8 doublings, 2560 s),
// but at most 60 for an operator-given address.
[[nodiscard]] uint64_t backoff_seconds(const AddrInfo& info);

// Whether an address may be tried at `now`: never tried, or its back-off has run out.
[[nodiscard]] bool backoff_passed(const AddrInfo& info, uint64_t now);

struct PeerEntry;
using PeerMap = HashMap<uint64_t, PeerEntry>;

struct AddrSummary {
  size_t entries = 0;          // addresses in the book
  size_t tried = 0;            // of which have ever connected
  size_t outbound_groups = 0;  // distinct network groups among connected outbound peers

  friend bool operator==(const AddrSummary&, const AddrSummary&) = default;
};

class AddrMan {
 public:
  // Offers an address; true when a new entry was inserted. Refused silently: texts that are no
  // socket address, port 0, unspecified and multicast IPs, addresses already known (in any
  // spelling), and addresses over the per-source (64) or per-group (8) limit of untried entries
  // unless the source is "manual" or the group a local one. A full book evicts the oldest
  // untried entry of the source with most untried entries, or refuses when none is untried.
  bool add(std::string_view addr, std::string_view source, uint64_t now);

  // A failed attempt on the entry keyed exactly `addr` (no parsing). The entry is dropped at 10
  // failures unless it connected within the last 7 days or its source is "manual".
  void mark_failed(std::string_view addr, uint64_t now);

  // A successful connection to the entry keyed exactly `addr`.
  void mark_good(std::string_view addr, uint64_t now);

  bool remove(std::string_view addr);

  // Up to `count` addresses that have connected before, in an order drawn from `state`.
  [[nodiscard]] std::vector<std::string> sample(size_t count, uint64_t& state) const;

  // Up to `limit` addresses for the dialler, in the order to try them: entries past their
  // back-off, not in `skip_addrs`, and (unless in a local group) not in `skip_groups`; tried and
  // untried entries alternate, and at most one address per public group is returned.
  [[nodiscard]] std::vector<std::string> select_for_dial(size_t limit,
                                                         const HashSet<std::string>& skip_addrs,
                                                         const HashSet<std::string>& skip_groups,
                                                         uint64_t now, uint64_t& state) const;

  // Entry counts, and the distinct groups of the outbound peers in `peers`.
  [[nodiscard]] AddrSummary summary(const PeerMap& peers) const;

  [[nodiscard]] AddrInfo* find(std::string_view addr);
  [[nodiscard]] const AddrInfo* find(std::string_view addr) const;
  [[nodiscard]] size_t size() const { return entries_.size(); }
  // Every entry, in no particular order.
  [[nodiscard]] const HashMap<std::string, AddrInfo>& entries() const { return entries_; }

  // Stores `info` under `info.addr`, replacing an entry with that key, without any check. For
  // records read back from the book's file, whose key and group the loader has recomputed.
  void put(AddrInfo info);

 private:
  HashMap<std::string, AddrInfo> entries_;
};

}  // namespace kzr::node::p2p
