/*
 * Pins the JSON form of the wire records in both directions. The decode tables feed a payload to
 * the codec and compare either the record written back or the exact error text, so defaults,
 * tolerated input and messages are all fixed by one string per row. WrittenForms starts from
 * records and envelope builders instead and checks the text they give. RoundTrips sends written
 * text through the decoder and the writer again, and a separate test checks the table of kinds.
 * The tests share no state, so they may run in any order.
 */
#include "wire/msg.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_codec.hpp"
#include "wire/codec.hpp"
#include "wire/kinds.hpp"

namespace yav::wire {
namespace {

// A payload decoded as R, shown as the record written back ("= <json>") or as the error text.
template <class R>
std::string decode_shown(std::string_view payload) {
  // The payloads in the tables are all well-formed JSON, so an error text in a row comes from the
  // record's codec and not from the parser.
  auto record = base::decode_payload<R>(Json::parse(payload));
  if (!record) return record.error().message;
  // The prefix keeps a decoded record from being mistaken for an error text. Writing the record
  // back also shows which defaults were filled in and which unknown keys were dropped.
  return "= " + base::to_json_text(*record);
}

// One table row. The decoder is held as a std::function so that instances of decode_shown for
// different record types fit in one vector.
struct Row {
  std::function<std::string(std::string_view)> decode;
  std::string payload;
  std::string want;
};

// Checks with EXPECT, so one wrong row does not hide those after it. The trace names the payload,
// as a failure would otherwise point at the same line for every row.
void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(row.decode(row.payload), row.want);
  }
}

// A record may come as an object or as an array of its fields in order. Unknown keys are ignored,
// but surplus array elements are an error. When an array is too short, the length reported is the
// position of the first field that has no default: `["sh"]` holds one element, yet the message
// says 2, because `args` at position 1 falls back to its default and `rows` at position 2 cannot.
TEST(SessionCommands, DecodeTable) {
  // An absent field and a null one are different cases: without `ack` the record gets true, while
  // `"ack":null` is a type error; `op_id` accepts null and is written back as null. An absent
  // `intent` means control. It may be given as a string or as a map with exactly one key, and its
  // names are case-sensitive. `env` comes back sorted by key, so B, A turns into A, B. Sizes are
  // u16, hence 70000 is over the limit of 65535.
  run({
      {decode_shown<KillReq>, R"({"session_id":7,"x":[1,2]})", R"(= {"session_id":7})"},
      {decode_shown<KillReq>, "[7]", R"(= {"session_id":7})"},
      {decode_shown<KillReq>, "[7,8]", "invalid length 2, expected fewer elements in array"},
      {decode_shown<KillReq>, "[]", "invalid length 0, expected struct KillReq with 1 element"},
      {decode_shown<KillReq>, "{}", "missing field `session_id`"},
      {decode_shown<KillReq>, "null", "invalid type: null, expected struct KillReq"},
      {decode_shown<KillReq>, R"({"session_id":-1})", "invalid value: integer `-1`, expected u64"},
      {decode_shown<KillReq>, R"({"session_id":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {decode_shown<InputReq>, R"({"session_id":1,"data_b64":"QQ=="})",
       R"(= {"session_id":1,"data_b64":"QQ==","op_id":null,"ack":true})"},
      {decode_shown<InputReq>, R"({"session_id":1,"data_b64":"","ack":null})",
       "invalid type: null, expected a boolean"},
      {decode_shown<InputReq>, R"({"session_id":1,"data_b64":"","op_id":null,"ack":false})",
       R"(= {"session_id":1,"data_b64":"","op_id":null,"ack":false})"},
      {decode_shown<SpawnReq>, R"({"program":"sh","rows":24,"cols":80})",
       R"(= {"program":"sh","args":[],"rows":24,"cols":80,"endpoint":"","cwd":null,"env":{},"translation_binary":null})"},
      {decode_shown<SpawnReq>, R"({"program":"sh","rows":70000,"cols":80})",
       "invalid value: integer `70000`, expected u16"},
      {decode_shown<SpawnReq>, R"({"program":"sh","cols":80})", "missing field `rows`"},
      {decode_shown<SpawnReq>, R"({"args":[]})", "missing field `program`"},
      {decode_shown<SpawnReq>, R"(["sh"])",
       "invalid length 2, expected struct SpawnReq with 8 elements"},
      {decode_shown<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"env":{"B":"2","A":"1"}})",
       R"(= {"program":"sh","args":[],"rows":1,"cols":1,"endpoint":"","cwd":null,"env":{"A":"1","B":"2"},"translation_binary":null})"},
      {decode_shown<SubscribeReq>, R"({"session_id":1,"from_seq":0})",
       R"(= {"session_id":1,"from_seq":0,"intent":"control","by":null})"},
      {decode_shown<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"Take"})",
       "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {decode_shown<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{"take":null}})",
       R"(= {"session_id":1,"from_seq":0,"intent":"take","by":null})"},
      {decode_shown<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {decode_shown<SubscribeReq>,
       R"({"session_id":1,"from_seq":0,"intent":{"take":null,"viewer":null}})",
       "invalid value: map, expected map with a single key"},
      {decode_shown<EndpointInputReq>, R"({"endpoint":"e"})", "missing field `data_b64`"},
      {decode_shown<ResizeReq>, "[1,2,3]", R"(= {"session_id":1,"rows":2,"cols":3})"},
  });
}

// SubscribedReply follows rules of its own. `role` selects the form, by name or by index from 0 to
// 3, so 2 reads as busy_controlled and 7 is out of range. Only busy_controlled needs `by`; for a
// viewer a given `by` is dropped. The order of the keys does not matter, and an array is refused
// outright. The other replies take arrays as the commands do, and `[]` is enough for SessionsReply
// because its one field has a default. Decoding a record does not look inside `data_b64`: text
// that is not base64 passes here.
TEST(SessionReplies, DecodeTable) {
  run({
      {decode_shown<Spawned>, R"({"session_id":1})", R"(= {"session_id":1,"pid":null})"},
      {decode_shown<Spawned>, "[1]", R"(= {"session_id":1,"pid":null})"},
      {decode_shown<Spawned>, "[4,17,9]", "invalid length 3, expected fewer elements in array"},
      {decode_shown<Spawned>, "[]", "invalid length 0, expected struct Spawned with 2 elements"},
      {decode_shown<ExitEvent>, R"({"session_id":1,"code":null})",
       R"(= {"session_id":1,"code":null})"},
      {decode_shown<SessionInfo>, R"({"session_id":5})",
       R"(= {"session_id":5,"endpoint":"","resume_seq":0,"controller_by":null})"},
      {decode_shown<SessionsReply>, "{}", R"(= {"sessions":[]})"},
      {decode_shown<SessionsReply>, "[]", R"(= {"sessions":[]})"},
      {decode_shown<AppliedEvent>, R"({"session_id":1,"op_id":2})",
       R"(= {"session_id":1,"op_id":2,"applied_now":false})"},
      {decode_shown<SizeEvent>, R"({"session_id":1,"rows":70000,"cols":1})",
       "invalid value: integer `70000`, expected u16"},
      {decode_shown<OutputEvent>, R"({"session_id":1,"seq":0,"data_b64":"not base64!"})",
       R"(= {"session_id":1,"seq":0,"data_b64":"not base64!"})"},
      {decode_shown<ViewerEvictedEvent>, "[]",
       "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
      {decode_shown<SubscribedReply>, R"({"session_id":3,"role":"controller"})",
       R"(= {"session_id":3,"role":"controller"})"},
      {decode_shown<SubscribedReply>, R"({"role":"busy_controlled","session_id":3,"by":"x"})",
       R"(= {"session_id":3,"role":"busy_controlled","by":"x"})"},
      {decode_shown<SubscribedReply>, R"({"session_id":3,"role":"busy_controlled"})",
       "missing field `by`"},
      {decode_shown<SubscribedReply>, R"({"session_id":3,"role":"viewer","by":"x"})",
       R"(= {"session_id":3,"role":"viewer"})"},
      {decode_shown<SubscribedReply>, R"({"session_id":3,"role":2,"by":"x"})",
       R"(= {"session_id":3,"role":"busy_controlled","by":"x"})"},
      {decode_shown<SubscribedReply>, R"({"session_id":3,"role":7})",
       "invalid value: integer `7`, expected variant index 0 <= i < 4"},
      {decode_shown<SubscribedReply>, R"({"session_id":3,"role":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {decode_shown<SubscribedReply>, R"({"session_id":3,"role":"boss"})",
       "unknown variant `boss`, expected one of `controller`, `viewer`, `busy_controlled`, "
       "`took_control`"},
      {decode_shown<SubscribedReply>, R"({"session_id":3})", "missing field `role`"},
      {decode_shown<SubscribedReply>, R"({"role":"viewer"})", "missing field `session_id`"},
      {decode_shown<SubscribedReply>, R"([3,"viewer"])",
       "invalid type: sequence, expected struct SubscribedReply"},
  });
}

// `addr` is carried as plain JSON: null is a value, only its absence is an error, and its keys
// keep their order (b before a), unlike those of `env` in SpawnReq. An empty `op_id` in these
// records is left out when written, where InputReq writes null. The same goes for `class` in
// PairJoinReply, while `remote_addr` and `responder_addr` are written even when null. In NetSent
// `op_id` is required, but `applied_now` falls back to false.
TEST(NetworkRecords, DecodeTable) {
  run({
      {decode_shown<NetDialReq>, R"({"addr":null})", R"(= {"addr":null})"},
      {decode_shown<NetDialReq>, R"({"op_id":9})", "missing field `addr`"},
      {decode_shown<NetDialReq>, R"({"addr":{"b":1,"a":2},"op_id":9})",
       R"(= {"addr":{"b":1,"a":2},"op_id":9})"},
      {decode_shown<NetStreamSendReq>, R"({"stream_id":1,"data_b64":""})",
       R"(= {"stream_id":1,"data_b64":"","finish":false})"},
      {decode_shown<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","finish":null})",
       "invalid type: null, expected a boolean"},
      {decode_shown<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","op_id":null})",
       R"(= {"stream_id":1,"data_b64":"","finish":false})"},
      {decode_shown<NetStreamSubscribeReq>, "[4,0]", R"(= {"stream_id":4,"from_seq":0})"},
      {decode_shown<NetStreamSubscribeReq>, "[4]",
       "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
      {decode_shown<NetPresenceSubscribeReq>, R"({"stream_id":1})", "missing field `from_seq`"},
      {decode_shown<NetSent>, R"({"stream_id":3,"op_id":9})",
       R"(= {"stream_id":3,"op_id":9,"applied_now":false})"},
      {decode_shown<NetSent>, R"({"stream_id":3})", "missing field `op_id`"},
      {decode_shown<NetStreamsReply>, "{}", R"(= {"streams":[]})"},
      {decode_shown<PairJoinReply>, R"({"ok":true})", R"(= {"ok":true,"detail":""})"},
      {decode_shown<PairJoinReply>, R"({"ok":false,"class":null})",
       R"(= {"ok":false,"detail":""})"},
      {decode_shown<NetDialed>, R"([4,"x"])",
       R"(= {"conn_id":4,"remote_id_hex":"x","applied_now":false,"remote_addr":null})"},
      {decode_shown<NetDialed>, "[4]",
       "invalid length 1, expected struct NetDialed with 5 elements"},
      {decode_shown<NetPresenceEvent>, R"({"seq":0,"kind":"connected","conn_id":1})",
       "missing field `remote_id_hex`"},
      {decode_shown<NetPresenceEvent>,
       R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab","extra":1})",
       R"(= {"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})"},
      {decode_shown<PairJoinReq>, R"({"subnet":"s","code":"1","responder_addr":null})",
       R"(= {"subnet":"s","code":"1","responder_addr":null})"},
  });
}

// Goes from record to text with no decoding first, so key order, omitted keys and explicit nulls
// are compared with literals.
TEST(Records, WrittenForms) {
  // Shows the payload alone; a wrong kind on an envelope would not be seen through this helper.
  const auto text = [](const Envelope& e) { return base::dump_compact(e.payload); };
  EXPECT_EQ(base::to_json_text(NetStatusReply{}),
            R"({"enabled":false,"addr":null,"conn_count":0})");
  // The empty optional must leave no `op_id` key behind, not a null one.
  EXPECT_EQ(base::to_json_text(NetDialReq{Json::object(), std::nullopt}), R"({"addr":{}})");
  EXPECT_EQ(base::to_json_text(NetStreamSendReq{2, "", std::nullopt, true}),
            R"({"stream_id":2,"data_b64":"","finish":true})");
  // The exit code is a signed 32-bit number on the wire. 3221225786 does not fit, so the cast
  // wraps it to 3221225786 - 4294967296 = -1073741510, and that negative number is what is
  // written.
  EXPECT_EQ(base::to_json_text(ExitEvent{1, static_cast<std::int32_t>(3221225786u)}),
            R"({"session_id":1,"code":-1073741510})");
  // Two kinds of emptiness in one call: the empty optional leaves no key, while the null address
  // is written as null.
  EXPECT_EQ(text(net_dialed_envelope(1, "ab", std::nullopt, true, nullptr)),
            R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  // The builders take raw bytes and do the base64 themselves: two bytes become three characters
  // and one `=`.
  const std::uint8_t bytes[] = {'h', 'i'};
  EXPECT_EQ(text(net_stream_data_envelope(3, 4, bytes)),
            R"({"stream_id":3,"seq":4,"data_b64":"aGk="})");
  EXPECT_EQ(text(output_envelope(1, 0, bytes)), R"({"session_id":1,"seq":0,"data_b64":"aGk="})");
  // The outcome's second member is written as `by` and may be free text, here a reason and not a
  // name.
  EXPECT_EQ(
      text(subscribed_envelope(3, {SubscribeOutcome::Role::busy_controlled, "viewer cap reached"})),
      R"({"session_id":3,"role":"busy_controlled","by":"viewer cap reached"})");
  EXPECT_EQ(text(endpoint_injected_envelope("e", true)), R"({"endpoint":"e","delivered":true})");
  // Zero is an ordinary sequence number and must be written, not treated as absent.
  EXPECT_EQ(text(net_stream_eof_envelope(5, 0)), R"({"stream_id":5,"next_seq":0})");
  EXPECT_EQ(text(error_envelope("boom")), R"({"message":"boom"})");
  EXPECT_EQ(text(brain_restarted_envelope(false)), R"({"honored":false})");
  // The one check of an envelope's kind in this test, against the named constant.
  EXPECT_EQ(net_presence_envelope({0, "connected", 1, "ab"}).kind, kind::net_presence_event);
}

// Compares each pair of entries once, as j stays below i. A kind listed twice would make a lookup
// by name ambiguous.
TEST(Records, EveryKindOnceInTheTable) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(kKinds[i].kind, kKinds[j].kind);
  }
  // The count is fixed on purpose: adding or removing a kind that goes from brain to broker, or
  // changing its direction, has to be matched here.
  EXPECT_EQ(
      std::count_if(kKinds.begin(), kKinds.end(),
                    [](const KindInfo& k) { return k.direction == Direction::brain_to_broker; }),
      19);
  EXPECT_TRUE(find_kind("viewer_evicted"));
  EXPECT_FALSE(find_kind("spawnx"));
}

// Every record written by the system reads back as itself.
template <class R>
void expect_round_trip(const R& record) {
  // The record type is put in the trace because all calls share the checks below.
  SCOPED_TRACE(base::Codec<R>::type_name);
  const std::string text = base::to_json_text(record);
  auto back = base::decode_payload<R>(Json::parse(text));
  // A failed decode leaves only this helper, so the records after it are still tried; it also
  // guards the dereference that follows.
  ASSERT_TRUE(back) << back.error().message;
  // Texts are compared, not records, so the record types need no equality operator.
  EXPECT_EQ(base::to_json_text(*back), text);
}

// Most optional fields are filled in here, since the decode tables largely show them absent or
// null. A record added to the protocol should get a line here too.
TEST(Records, RoundTrips) {
  expect_round_trip(SpawnReq{"sh", {"-c", "x"}, 24, 80, "ep", "/tmp", {{"A", "1"}}, "tb"});
  expect_round_trip(KillReq{3});
  expect_round_trip(ResizeReq{1, 2, 3});
  expect_round_trip(SubscribeReq{1, 2, AttachIntent::viewer, "me"});
  expect_round_trip(UnsubscribeReq{1});
  expect_round_trip(InputReq{1, "QQ==", 9, false});
  expect_round_trip(EndpointInputReq{"e", ""});
  expect_round_trip(Spawned{1, 77});
  expect_round_trip(ExitEvent{1, -3});
  expect_round_trip(OutputEvent{1, 2, "QQ=="});
  expect_round_trip(SizeEvent{1, 24, 80});
  expect_round_trip(AppliedEvent{1, 2, true});
  expect_round_trip(DisplacedEvent{1, "x"});
  expect_round_trip(ViewerEvictedEvent{1});
  expect_round_trip(SubscribedReply{1, {SubscribeOutcome::Role::took_control, ""}});
  // One session with a controller and one without, so both forms of the optional pass through a
  // nested list.
  expect_round_trip(SessionsReply{{{1, "e", 3, "c"}, {2, "", 0, std::nullopt}}});
  // The address is arbitrary JSON, here with an array and a null inside, and must come through
  // unchanged.
  expect_round_trip(NetDialReq{Json::parse(R"({"z":1,"a":[null]})"), 4});
  expect_round_trip(NetStreamOpenReq{1, std::nullopt});
  expect_round_trip(NetStreamSendReq{1, "QQ==", 2, true});
  expect_round_trip(NetStreamSubscribeReq{1, 2});
  expect_round_trip(NetPresenceSubscribeReq{3});
  expect_round_trip(PairJoinReq{"s", "123456", Json::object()});
  expect_round_trip(NetStatusReply{true, "ab", Json::parse(R"({"node_id":"ab"})"), 2});
  expect_round_trip(NetDialed{1, "ab", 3, true, nullptr});
  expect_round_trip(NetStreamOpened{1, 2, 3, true});
  expect_round_trip(NetSent{1, 2, true});
  expect_round_trip(NetStreamsReply{{{1, 2, "ab", 3, true, true}}});
  expect_round_trip(NetStreamData{1, 2, "QQ=="});
  expect_round_trip(NetStreamEof{1, 2});
  expect_round_trip(NetPresenceEvent{1, "disconnected", 2, "ab"});
  // The failure reply with its optional fields set; the decode table has them only left out or
  // null.
  expect_round_trip(PairJoinReply{false, "rate-limited", 30, "d"});
  expect_round_trip(ErrorEvent{"m"});
}

}  // namespace
}  // namespace yav::wire
