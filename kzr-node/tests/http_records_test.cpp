/*
 * Checks the two JSON forms of event entries and the value form of peer records.
 * `event_entry_stream_text` writes members in a fixed order (seq, time, level, kind, message,
 * data), while `event_entry_json` printed through `json_text` comes out sorted by key; the members
 * inside `data` are key-sorted in both. The list builders map each record in input order, and an
 * empty list prints as `[]`. The cases use extreme integers and odd bytes to show that 64-bit
 * values print exactly and that text which is not UTF-8 is replaced rather than refused.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "kzr/node/rpc/records.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

using nlohmann::json;

// Builds a fresh entry on each call, so a test can change its copy without affecting later calls.
// Its `data` is already in key order, so this entry alone cannot show sorting.
EventEntry golden_entry() {
  json data = json::object();
  data["hash"] = "ab";
  data["height"] = 1;
  return {.seq = 7,
          .time = 1796083210,
          .level = "info",
          .kind = "block_connected",
          .message = "block 1 connected",
          .data = std::move(data)};
}

// The stream form keeps the struct's member order, while the value form goes through `json_text`,
// whose object keys print alphabetically, so `data` moves to the front.
TEST(HttpRecords, EventEntryStreamTextAndValueForm) {
  EXPECT_EQ(event_entry_stream_text(golden_entry()),
            R"({"seq":7,"time":1796083210,"level":"info","kind":"block_connected",)"
            R"("message":"block 1 connected","data":{"hash":"ab","height":1}})");
  EXPECT_EQ(json_text(event_entry_json(golden_entry())),
            R"({"data":{"hash":"ab","height":1},"kind":"block_connected","level":"info",)"
            R"("message":"block 1 connected","seq":7,"time":1796083210})");

  // Members of `data` come out ordered by key in both forms, whatever order built them; texts
  // are escaped as JSON requires and stay UTF-8 otherwise.
  EventEntry entry = golden_entry();
  // The largest uint64 value would lose digits if it passed through a double, so this exact output
  // shows it stays an integer.
  entry.seq = 18446744073709551615u;
  entry.message = "line\n\"caf\xc3\xa9\"";
  entry.data = json::object();
  entry.data["b"] = 1;
  // Inserted as "b" before "a", and "y" before "x" in the nested object, so the sorted output can
  // only come from the printer.
  entry.data["a"] = json::array({json::object({{"y", 2}, {"x", nullptr}})});
  EXPECT_EQ(event_entry_stream_text(entry),
            R"({"seq":18446744073709551615,"time":1796083210,"level":"info",)"
            R"("kind":"block_connected","message":"line\n\"caf)"
            "\xc3\xa9"
            R"(\"","data":{"a":[{"x":null,"y":2}],"b":1}})");
  // The second entry is the modified copy, so the list must keep both the order and each entry's
  // own values.
  const std::vector<EventEntry> entries = {golden_entry(), entry};
  const json list = event_entries_json(entries);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["seq"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(json_text(list[1]["data"]), R"({"a":[{"x":null,"y":2}],"b":1})");
  // Bytes that are not UTF-8 do not stop the line from being written.
  entry.message = "\xff";
  // The lone 0xFF byte comes out as U+FFFD (EF BF BD) instead of aborting the line.
  EXPECT_NE(event_entry_stream_text(entry).find("\"message\":\"\xef\xbf\xbd\""), std::string::npos);
}

TEST(HttpRecords, PeerInfoValueForm) {
  // The extremes are chosen so that 9007199254740993 (2^53 + 1) cannot be held exactly by a
  // double, `ban_score` is the largest uint32 and `msgs_in` is the largest uint64.
  const p2p::PeerInfo peer{.id = 3,
                           .addr = "[2001:db8::1]:39330",
                           .peer_id = std::string(64, 'a'),
                           .inbound = true,
                           .height = 9007199254740993u,
                           .user_agent = "kzr/0.1",
                           .listen_addr = std::nullopt,
                           .connected_at = 10,
                           .last_seen = 11,
                           .ban_score = 4294967295u,
                           .msgs_in = 18446744073709551615u,
                           .msgs_out = 5,
                           .group = "v6:2001:db8",
                           .last_block_at = 0,
                           .last_tx_at = 12};
  // Every field is present, sorted by key, and the empty `listen_addr` prints as `null` rather
  // than being left out.
  EXPECT_EQ(json_text(peer_info_json(peer)),
            R"({"addr":"[2001:db8::1]:39330","ban_score":4294967295,"connected_at":10,)"
            R"("group":"v6:2001:db8","height":9007199254740993,"id":3,"inbound":true,)"
            R"("last_block_at":0,"last_seen":11,"last_tx_at":12,"listen_addr":null,)"
            R"("msgs_in":18446744073709551615,"msgs_out":5,"peer_id":")" +
                std::string(64, 'a') + R"(","user_agent":"kzr/0.1"})");

  p2p::PeerInfo announced = peer;
  announced.id = 4;
  announced.listen_addr = "1.2.3.4:39330";
  const std::vector<p2p::PeerInfo> peers = {peer, announced};
  const json list = peer_infos_json(peers);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 3);
  EXPECT_EQ(list[1]["listen_addr"], "1.2.3.4:39330");
  // An empty input gives an empty array, not `null`.
  EXPECT_EQ(json_text(peer_infos_json({})), "[]");
}

}  // namespace
}  // namespace kzr::node::rpc
