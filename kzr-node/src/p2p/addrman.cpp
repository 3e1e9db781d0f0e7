/*
 * Keeps the node's address book: a map from canonical socket-address text to AddrInfo, with a
 * retry backoff that grows with the failure count. add admits only parseable addresses with a
 * non-zero port that are neither unspecified nor multicast. For non-manual sources it also caps
 * untried entries per source and per net group, and when the book is full it evicts the oldest
 * untried entry of the source with the most untried entries. mark_failed and mark_good keep the
 * try history, and mark_failed drops entries after repeated failures. sample and select_for_dial
 * sort by address and then shuffle with a state the caller holds, so the same book and state give
 * the same result.
 */
#include "kzr/node/p2p/addrman.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "kzr/network/socket_addr.h"

namespace kzr::node::p2p {
namespace {

using network::is_local_group;

// Fisher-Yates from the back, drawing from a xorshift64 generator with a multiplying output
// step. The state is the caller's, so results depend only on the sorted input and the state.
template <typename T>
void shuffle(std::vector<T>& items, uint64_t& state) {
  // A zero state stays zero under xorshift, so the callers in this code pass odd seeds.
  uint64_t x = state;
  // i runs from size-1 down to 1 with j in [0, i]. Lists of zero or one item are left as they are,
  // and the state is returned unchanged.
  for (size_t i = items.size(); i-- > 1;) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t j = (x * 0x2545F4914F6CDD1DULL) % (i + 1);
    std::swap(items[i], items[j]);
  }
  state = x;
}

bool is_unspecified_or_multicast(const network::IpAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return b == decltype(b){0, 0, 0, 0} || (b[0] >= 224 && b[0] <= 239);
  }
  const auto b = ip.to_v6().to_bytes();
  // Rejects :: (all zero bytes) and the multicast range ff00::/8.
  return b == decltype(b){} || b[0] == 0xff;
}

std::vector<const AddrInfo*> sorted_by_addr(std::vector<const AddrInfo*> infos) {
  std::sort(infos.begin(), infos.end(),
            [](const AddrInfo* a, const AddrInfo* b) { return a->addr < b->addr; });
  return infos;
}

}  // namespace

uint64_t backoff_seconds(const AddrInfo& info) {
  // The shift stops at 8 failures. For example, 0 failures gives 10 s, 3 gives 80 s, and 8 or more
  // gives 2560 s. Manual entries never wait more than 60 s.
  const uint64_t backoff = uint64_t{10} << std::min<uint32_t>(info.failures, 8);
  return info.source == kManualSource ? std::min<uint64_t>(backoff, 60) : backoff;
}

bool backoff_passed(const AddrInfo& info, uint64_t now) {
  // An address that has never been tried is due at once.
  if (info.last_try == 0) return true;
  // Loaded times may be anywhere up to 2^64 - 1: the sum saturates rather than wrapping into the
  // past.
  const uint64_t backoff = backoff_seconds(info);
  const uint64_t until = info.last_try > std::numeric_limits<uint64_t>::max() - backoff
                             ? std::numeric_limits<uint64_t>::max()
                             : info.last_try + backoff;
  return now >= until;
}

bool AddrMan::add(std::string_view addr, std::string_view source, uint64_t now) {
  const auto parsed = network::parse_socket_addr(addr);
  if (!parsed || parsed->port() == 0 || is_unspecified_or_multicast(parsed->address())) {
    return false;
  }
  std::string key = network::format_socket_addr(*parsed);
  // The text is canonicalised first, so two spellings of one address count as a duplicate. The
  // existing entry is left untouched.
  if (entries_.contains(key)) return false;
  std::string group = network::net_group(*parsed);

  // Manual additions skip both caps. Local sources are exempt from the source cap, and local
  // groups from the group cap.
  if (source != kManualSource) {
    if (!is_local_group(source)) {
      const auto from_source = std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
        return !e.second.tried() && e.second.source == source;
      });
      if (static_cast<size_t>(from_source) >= kMaxUntriedPerSource) return false;
    }
    if (!is_local_group(group)) {
      const auto in_group = std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
        return !e.second.tried() && e.second.group == group;
      });
      if (static_cast<size_t>(in_group) >= kMaxUntriedPerGroup) return false;
    }
  }

  if (entries_.size() >= kAddrManCapacity) {
    // Make room at the expense of the source that fills the book with most untried entries.
    std::map<std::string_view, size_t> untried_per_source;
    // The string_view keys point into entries_, which stays unchanged until the single erase
    // below.
    for (const auto& [_, info] : entries_) {
      if (!info.tried()) ++untried_per_source[info.source];
    }
    // A book that is full of tried entries refuses every new address.
    if (untried_per_source.empty()) return false;
    // The map is sorted, and only a strictly larger count displaces: ties go to the first text.
    auto crowded = untried_per_source.begin();
    for (auto it = untried_per_source.begin(); it != untried_per_source.end(); ++it) {
      if (it->second > crowded->second) crowded = it;
    }
    // The crowded source has at least one untried entry, so `oldest` is always set. The oldest
    // `added` time loses; on a tie, the smaller address text loses.
    const AddrInfo* oldest = nullptr;
    for (const auto& [_, info] : entries_) {
      if (info.tried() || info.source != crowded->first) continue;
      if (oldest == nullptr || info.added < oldest->added ||
          (info.added == oldest->added && info.addr < oldest->addr)) {
        oldest = &info;
      }
    }
    // The key is copied before erase, because erase destroys the AddrInfo that `oldest` and
    // `crowded` point into.
    const std::string victim = oldest->addr;
    entries_.erase(victim);
  }

  AddrInfo info{
      .addr = key, .source = std::string(source), .group = std::move(group), .added = now};
  entries_.emplace(std::move(key), std::move(info));
  return true;
}

void AddrMan::mark_failed(std::string_view addr, uint64_t now) {
  const auto it = entries_.find(std::string(addr));
  if (it == entries_.end()) return;
  AddrInfo& info = it->second;
  info.last_try = now;
  // Failures saturate at the uint32_t maximum instead of wrapping to zero.
  if (info.failures < std::numeric_limits<uint32_t>::max()) ++info.failures;
  const uint64_t since_success = now > info.last_success ? now - info.last_success : 0;
  // Manual entries are never dropped. An entry is dropped if it is untried, or if its last success
  // is older than kRecentSuccessSeconds; a clock behind last_success counts as 0 s.
  if (info.failures >= kMaxFailures && info.source != kManualSource &&
      (!info.tried() || since_success > kRecentSuccessSeconds)) {
    entries_.erase(it);
  }
}

// Unknown addresses are ignored. Resetting failures brings the backoff back to 10 s.
void AddrMan::mark_good(std::string_view addr, uint64_t now) {
  AddrInfo* info = find(addr);
  if (info == nullptr) return;
  info->last_success = now;
  info->last_try = now;
  info->failures = 0;
}

bool AddrMan::remove(std::string_view addr) { return entries_.erase(std::string(addr)) > 0; }

// Only tried entries are sampled, and at most `count` of them are returned.
std::vector<std::string> AddrMan::sample(size_t count, uint64_t& state) const {
  std::vector<const AddrInfo*> tried;
  for (const auto& [_, info] : entries_) {
    if (info.tried()) tried.push_back(&info);
  }
  // Sorting first makes the shuffle's input independent of the map's iteration order.
  tried = sorted_by_addr(std::move(tried));
  shuffle(tried, state);
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(count, tried.size()); ++i) out.push_back(tried[i]->addr);
  return out;
}

std::vector<std::string> AddrMan::select_for_dial(size_t limit,
                                                  const HashSet<std::string>& skip_addrs,
                                                  const HashSet<std::string>& skip_groups,
                                                  uint64_t now, uint64_t& state) const {
  // The filters apply to both lists. Local groups are never skipped by group, and entries still in
  // backoff are left out.
  std::vector<const AddrInfo*> lists[2];  // tried, untried
  for (const auto& [_, info] : entries_) {
    if (skip_addrs.contains(info.addr)) continue;
    if (!is_local_group(info.group) && skip_groups.contains(info.group)) continue;
    if (!backoff_passed(info, now)) continue;
    lists[info.tried() ? 0 : 1].push_back(&info);
  }
  for (auto& list : lists) {
    list = sorted_by_addr(std::move(list));
    shuffle(list, state);
  }

  std::vector<std::string> out;
  HashSet<std::string> used_groups;
  size_t next[2] = {0, 0};
  size_t turn = 0;
  // Turns alternate between tried and untried. When one list runs out, the other list serves every
  // remaining turn.
  while (out.size() < limit) {
    size_t from = turn;
    if (next[from] == lists[from].size()) from = 1 - from;
    if (next[from] == lists[from].size()) break;
    const AddrInfo& info = *lists[from][next[from]++];
    // An entry whose group was already used in this call is consumed without being returned, and
    // the turn still flips. For example, with limit 2, tried [a(g1), b(g1)] and untried [c(g2)],
    // the result is a then c.
    if (is_local_group(info.group) || used_groups.insert(info.group).second) {
      out.push_back(info.addr);
    }
    turn = 1 - turn;
  }
  return out;
}

AddrInfo* AddrMan::find(std::string_view addr) {
  const auto it = entries_.find(std::string(addr));
  return it == entries_.end() ? nullptr : &it->second;
}

const AddrInfo* AddrMan::find(std::string_view addr) const {
  const auto it = entries_.find(std::string(addr));
  return it == entries_.end() ? nullptr : &it->second;
}

// Stores the entry as given, with no validation and no caps, and overwrites any entry with the
// same address text.
void AddrMan::put(AddrInfo info) {
  std::string key = info.addr;
  entries_.insert_or_assign(std::move(key), std::move(info));
}

}  // namespace kzr::node::p2p
