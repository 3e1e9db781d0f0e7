#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kzr/node/rpc/inputs.h"

namespace kzr::node::rpc {
namespace {

template <typename T>
std::string show_optional(const std::optional<T>& value) {
  if (!value) return "-";
  if constexpr (std::is_same_v<T, uint8_t>) return std::to_string(*value);
  return fmt::format("{}", *value);
}

// One line per record, so a table can say what a request was read as.
std::string show(const SubmitTx& v) { return "hex=" + v.hex; }
std::string show(const Submit& v) { return fmt::format("job_id={} nonce={}", v.job_id, v.nonce); }
std::string show(const MineStart& v) {
  return fmt::format("address={} threads={} duty_percent={} mode={} max_temp_c={}", v.address,
                     show_optional(v.threads), show_optional(v.duty_percent), show_optional(v.mode),
                     v.max_temp_c ? fmt::format("{:.1f}", *v.max_temp_c) : "-");
}
std::string show(const PeerAddr& v) { return "addr=" + v.addr; }
std::string show(const PeerId& v) { return fmt::format("id={}", v.id); }
std::string show(const BlocksQuery& v) {
  return fmt::format("limit={} before={}", show_optional(v.limit), show_optional(v.before));
}
std::string show(const EmissionQuery& v) { return "points=" + show_optional(v.points); }
std::string show(const TemplateQuery& v) { return "address=" + v.address; }
std::string show(const EventsQuery& v) {
  return fmt::format("after={} limit={} kind={}", show_optional(v.after), show_optional(v.limit),
                     v.kind ? "[" + *v.kind + "]" : "-");
}

// "{status} {text}": 200 and the record read, or the refusal.
template <typename T>
std::string body_answer(std::string_view body) {
  const auto record = read_json_input<T>(body);
  if (record) return "200 " + show(*record);
  const InputRejection rejection = json_body_rejection(record.error());
  return fmt::format("{} {}", rejection.status, rejection.text);
}

template <typename T>
std::string query_answer(std::string_view query) {
  const auto record = read_query_input<T>(query);
  if (record) return "200 " + show(*record);
  const InputRejection rejection = query_rejection(record.error());
  return fmt::format("{} {}", rejection.status, rejection.text);
}

TEST(HttpInputs, FormUrlencodedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string_view query;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"&&", {}},
      {"a", {{"a", ""}}},
      {"=x&a=b=c", {{"", "x"}, {"a", "b=c"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%2B20=%2b", {{"+20", "+"}}},
      {"x=%zz%4%", {{"x", "%zz%4%"}}},
      {"x=%FF", {{"x", "\xef\xbf\xbd"}}},
      {"x=%E2%82%41",
       {{"x",
         "\xef\xbf\xbd"
         "A"}}},
      {"x=%F0%9F%98%80%C3%A9", {{"x", "\xf0\x9f\x98\x80\xc3\xa9"}}},
      {"x=%ED%A0%80", {{"x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"x=\xc3\xa9", {{"x", "\xc3\xa9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded_pairs(c.query), c.pairs) << c.query;
}

TEST(HttpInputs, QueryFieldsAreReadStrictly) {
  const struct {
    std::string_view query;
    std::string_view answer;
  } blocks[] = {
      {"", "200 limit=- before=-"},
      {"limit=20&before=5", "200 limit=20 before=5"},
      {"limit=abc", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=-1", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=+20", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=%2B", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=1.0", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=",
       "400 Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"limit=18446744073709551615", "200 limit=18446744073709551615 before=-"},
      {"limit=18446744073709551616",
       "400 Failed to deserialize query string: limit: number too large to fit in target type"},
      {"limit=99999999999999999999x",
       "400 Failed to deserialize query string: limit: number too large to fit in target type"},
      {"limit=%2B20", "200 limit=20 before=-"},
      {"limit=0020", "200 limit=20 before=-"},
      {"limit=000000000000000000000000000018446744073709551615",
       "200 limit=18446744073709551615 before=-"},
      {"limit=1&limit=2", "400 Failed to deserialize query string: duplicate field `limit`"},
      {"limit=1&limit=x", "400 Failed to deserialize query string: duplicate field `limit`"},
      {"Limit=5", "200 limit=- before=-"},
      {"&&", "200 limit=- before=-"},
      {"foo", "200 limit=- before=-"},
      {"before=1&foo=bar&limit=2", "200 limit=2 before=1"},
  };
  for (const auto& c : blocks) EXPECT_EQ(query_answer<BlocksQuery>(c.query), c.answer) << c.query;

  EXPECT_EQ(query_answer<TemplateQuery>(""),
            "400 Failed to deserialize query string: missing field `address`");
  EXPECT_EQ(query_answer<TemplateQuery>("address="), "200 address=");
  EXPECT_EQ(query_answer<EmissionQuery>("points=7"), "200 points=7");
  EXPECT_EQ(query_answer<EventsQuery>("kind="), "200 after=- limit=- kind=[]");
  EXPECT_EQ(query_answer<EventsQuery>("kind=a%20b+c&after=3"), "200 after=3 limit=- kind=[a b c]");
  EXPECT_EQ(query_answer<EventsQuery>("kind=%FF"), "200 after=- limit=- kind=[\xef\xbf\xbd]");
}

constexpr std::string_view k400 = "400 Failed to parse the request body as JSON: ";
constexpr std::string_view k422 = "422 Failed to deserialize the JSON body into the target type: ";

std::string answer_400(std::string_view text) { return std::string(k400) + std::string(text); }
std::string answer_422(std::string_view text) { return std::string(k422) + std::string(text); }

TEST(HttpInputs, BodiesAreReadIntoTheirTypes) {
  const std::string deep = R"({"hex":"00","x":)" + std::string(200, '[');
  const struct {
    std::string answer;
    std::string expected;
  } cases[] = {
      {body_answer<Submit>(R"({"nonce": 5})"),
       answer_422("missing field `job_id` at line 1 column 12")},
      {body_answer<Submit>(R"({"job_id": true, "nonce": 5})"),
       answer_422("job_id: invalid type: boolean `true`, expected u64 at line 1 column 15")},
      {body_answer<Submit>(R"({"job_id": 1, "job_id": 2, "nonce": 3})"),
       answer_422("duplicate field `job_id` at line 1 column 22")},
      {body_answer<Submit>("[5, 6]"), "200 job_id=5 nonce=6"},
      {body_answer<Submit>("[5]"),
       answer_422("invalid length 1, expected struct Submit with 2 elements at line 1 column 3")},
      {body_answer<Submit>("[5, 6, 7]"), answer_400("trailing characters at line 1 column 8")},
      {body_answer<Submit>(R"({"job_id": 5.0, "nonce": 1})"),
       answer_422("job_id: invalid type: floating point `5.0`, expected u64 at line 1 column 14")},
      {body_answer<Submit>("{\n  \"job_id\": true"),
       answer_422("job_id: invalid type: boolean `true`, expected u64 at line 2 column 16")},
      {body_answer<SubmitTx>(R"({"hex": 5})"),
       answer_422("hex: invalid type: integer `5`, expected a string at line 1 column 9")},
      {body_answer<SubmitTx>(R"({"hex":)"),
       answer_400("hex: EOF while parsing a value at line 1 column 7")},
      {body_answer<SubmitTx>(""), answer_400("EOF while parsing a value at line 1 column 0")},
      {body_answer<SubmitTx>(R"({"hex":"00","x":[{"a":[]}]})"), "200 hex=00"},
      {body_answer<SubmitTx>(R"({"Hex":"00"})"),
       answer_422("missing field `hex` at line 1 column 12")},
      {body_answer<SubmitTx>(R"({"hex":"00"} x)"),
       answer_400("trailing characters at line 1 column 14")},
      {body_answer<SubmitTx>(deep), answer_400("x: recursion limit exceeded at line 1 column 144")},
      {body_answer<MineStart>(R"({"address":"a","duty_percent":300})"),
       answer_422("duty_percent: invalid value: integer `300`, expected u8 at line 1 column 33")},
      {body_answer<MineStart>(R"({"address":"a","threads":-1})"),
       answer_422("threads: invalid value: integer `-1`, expected usize at line 1 column 27")},
      {body_answer<MineStart>(R"({"address":"a","threads":null,"mode":null})"),
       "200 address=a threads=- duty_percent=- mode=- max_temp_c=-"},
      {body_answer<MineStart>(
           R"({"address":"a","threads":4,"duty_percent":255,"mode":"fast","max_temp_c":75})"),
       "200 address=a threads=4 duty_percent=255 mode=fast max_temp_c=75.0"},
      {body_answer<MineStart>(R"(["a", null, 50, "light", 1e39])"),
       "200 address=a threads=- duty_percent=50 mode=light max_temp_c=inf"},
      {body_answer<MineStart>(R"(["a", null])"),
       answer_422(
           "invalid length 2, expected struct MineStart with 5 elements at line 1 column 11")},
      {body_answer<PeerAddr>(R"({"addr":"1.2.3.4:39330"})"), "200 addr=1.2.3.4:39330"},
      {body_answer<PeerAddr>("[]"),
       answer_422("invalid length 0, expected struct PeerAddr with 1 element at line 1 column 2")},
      {body_answer<PeerId>("null"),
       answer_422("invalid type: null, expected struct PeerId at line 1 column 4")},
      {body_answer<PeerId>(R"({"id":"ab"})"),
       answer_422("id: invalid type: string \"ab\", expected u64 at line 1 column 10")},
      {body_answer<PeerId>(R"([18446744073709551615])"), "200 id=18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected);
}

}  // namespace
}  // namespace kzr::node::rpc
