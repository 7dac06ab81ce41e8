/*
 * Runs short JSON texts through the record codec and compares the outcome, either the record
 * written back or the error message, with an exact expected string. The structs at the top carry
 * schema functions that tell the codec the keys, their order and how a missing or null value is
 * treated. Two helpers turn a decode into one line of text: one parses to a Json value and decodes
 * that, the other decodes straight from the text, where repeated keys can still be noticed. Later
 * tests cover writing, a failure during writing, and the functions that word the errors. Strings
 * are compared whole, so changing a field's order, type, default or presence can change expected
 * lines far below it.
 */
#include "base/json_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "base/json_record.hpp"
#include "base/json_text.hpp"

// Records laid out like the broker's own, so that the table below can replay the decoding rules'
// examples word for word.
namespace yav::test_records {

using base::Json;
using base::Presence;

enum class AttachIntent { viewer, control, take };
// The argument carries no data, just the type. Because AttachIntent is a template argument of
// std::type_identity, argument-dependent lookup also searches this namespace, so an unqualified
// call elsewhere can find the overload. Keep each schema function in the same namespace as its
// type.
constexpr auto json_enum_schema(std::type_identity<AttachIntent>) {
  // The order of the pairs is visible from outside: an unknown name is answered with the names in
  // this order, as in "expected one of `viewer`, `control`, `take`". Matching is by exact case, so
  // "Take" is refused.
  return base::enum_schema<AttachIntent>({{AttachIntent::viewer, "viewer"},
                                          {AttachIntent::control, "control"},
                                          {AttachIntent::take, "take"}});
}

// Two names bring out the short wording of the refusal, "expected `broker` or `brain`", where
// three names give "one of" and a comma list.
enum class Role { broker, brain };
constexpr auto json_enum_schema(std::type_identity<Role>) {
  return base::enum_schema<Role>({{Role::broker, "broker"}, {Role::brain, "brain"}});
}

// A single name gives the third wording, "expected `only`", with neither "or" nor "one of".
enum class Lone { only };
constexpr auto json_enum_schema(std::type_identity<Lone>) {
  return base::enum_schema<Lone>({{Lone::only, "only"}});
}

struct KillReq {
  std::uint64_t session_id = 0;
};
// The record name passed here ends up in error texts such as "expected struct KillReq with 1
// element", and the key is given as a string apart from the member name. Renaming either string
// changes what the tables below must expect.
constexpr auto json_schema(std::type_identity<KillReq>) {
  return base::record_schema<KillReq>(
      "KillReq", base::field("session_id", &KillReq::session_id, Presence::required));
}

struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  // The member initializer is the value a defaulted field keeps when its key is missing, so
  // {"session_id":1,"data_b64":""} reads as ack true. A null is not a missing key here: "ack":null
  // is refused with "expected a boolean".
  bool ack = true;
};
constexpr auto json_schema(std::type_identity<InputReq>) {
  using enum Presence;
  return base::record_schema<InputReq>("InputReq",
                                       base::field("session_id", &InputReq::session_id, required),
                                       base::field("data_b64", &InputReq::data_b64, required),
                                       base::field("op_id", &InputReq::op_id, optional),
                                       base::field("ack", &InputReq::ack, defaulted));
}

// The mix of required, defaulted and optional fields makes this the main record for array input.
// Elements are matched by schema position, so ["sh",[],24,80] fills program, args, rows and cols,
// and the four fields after them fall back to their defaults or to absent.
struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  // Sixteen bits bound the accepted range: 70000 is refused as "invalid value: integer `70000`,
  // expected u16" and does not wrap to 4464.
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> translation_binary;
};
constexpr auto json_schema(std::type_identity<SpawnReq>) {
  using enum Presence;
  // The schema order has three effects: it fixes the positions in array input, the order of
  // written keys, and which missing field is named first. For {"args":["a"]} three required fields
  // are missing, and the error names `program` because it is declared before rows and cols.
  return base::record_schema<SpawnReq>(
      "SpawnReq", base::field("program", &SpawnReq::program, required),
      base::field("args", &SpawnReq::args, defaulted),
      base::field("rows", &SpawnReq::rows, required),
      base::field("cols", &SpawnReq::cols, required),
      base::field("endpoint", &SpawnReq::endpoint, defaulted),
      base::field("cwd", &SpawnReq::cwd, optional), base::field("env", &SpawnReq::env, defaulted),
      base::field("translation_binary", &SpawnReq::translation_binary, optional));
}

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  // The explicit initializer matters, since a value-initialized enum would be viewer, the first
  // enumerator. With it, a request without the key decodes to "intent":"control".
  AttachIntent intent = AttachIntent::control;
  std::optional<std::string> by;
};
constexpr auto json_schema(std::type_identity<SubscribeReq>) {
  using enum Presence;
  return base::record_schema<SubscribeReq>(
      "SubscribeReq", base::field("session_id", &SubscribeReq::session_id, required),
      base::field("from_seq", &SubscribeReq::from_seq, required),
      base::field("intent", &SubscribeReq::intent, defaulted),
      base::field("by", &SubscribeReq::by, optional));
}

struct Spawned {
  std::uint64_t session_id = 0;
  // An optional field reads a missing key, a null and a missing trailing array element alike, and
  // is written as null. So {"session_id":1} and [1] both come back as {"session_id":1,"pid":null}.
  std::optional<std::uint32_t> pid;
};
constexpr auto json_schema(std::type_identity<Spawned>) {
  using enum Presence;
  return base::record_schema<Spawned>("Spawned",
                                      base::field("session_id", &Spawned::session_id, required),
                                      base::field("pid", &Spawned::pid, optional));
}

struct ExitEvent {
  std::uint64_t session_id = 0;
  // The signed type decides which numbers pass: -1073741510 is accepted, while 3221225786, the
  // same 32 bits read as unsigned, is refused as out of range for i32. Reading does no wrapping,
  // so the writer has to produce the signed form.
  std::optional<std::int32_t> code;
};
constexpr auto json_schema(std::type_identity<ExitEvent>) {
  using enum Presence;
  return base::record_schema<ExitEvent>("ExitEvent",
                                        base::field("session_id", &ExitEvent::session_id, required),
                                        base::field("code", &ExitEvent::code, optional));
}

// With no defaulted or optional field, an array must supply all three values. [1,24] stops at
// index 2, giving "invalid length 2, expected struct SizeEvent with 3 elements".
struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
constexpr auto json_schema(std::type_identity<SizeEvent>) {
  using enum Presence;
  return base::record_schema<SizeEvent>("SizeEvent",
                                        base::field("session_id", &SizeEvent::session_id, required),
                                        base::field("rows", &SizeEvent::rows, required),
                                        base::field("cols", &SizeEvent::cols, required));
}

struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};
constexpr auto json_schema(std::type_identity<AppliedEvent>) {
  using enum Presence;
  return base::record_schema<AppliedEvent>(
      "AppliedEvent", base::field("session_id", &AppliedEvent::session_id, required),
      base::field("op_id", &AppliedEvent::op_id, required),
      base::field("applied_now", &AppliedEvent::applied_now, defaulted));
}

// Also serves as the element type of SessionsReply, so its errors surface through the outer record
// unchanged: a list entry {} reports "missing field `session_id`", and an entry 7 reports
// "expected struct SessionInfo". Neither message says which entry was at fault.
struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
};
constexpr auto json_schema(std::type_identity<SessionInfo>) {
  using enum Presence;
  return base::record_schema<SessionInfo>(
      "SessionInfo", base::field("session_id", &SessionInfo::session_id, required),
      base::field("endpoint", &SessionInfo::endpoint, defaulted),
      base::field("resume_seq", &SessionInfo::resume_seq, defaulted),
      base::field("controller_by", &SessionInfo::controller_by, optional));
}

struct SessionsReply {
  // Since the one field is defaulted, both {} and [] decode to an empty list. The [] is read as
  // the record in array form with no elements, not as the list itself.
  std::vector<SessionInfo> sessions;
};
constexpr auto json_schema(std::type_identity<SessionsReply>) {
  return base::record_schema<SessionsReply>(
      "SessionsReply", base::field("sessions", &SessionsReply::sessions, Presence::defaulted));
}

struct ErrorEvent {
  // The counterpart of SessionsReply: here the one field is required, so [] is refused with
  // "invalid length 0, expected struct ErrorEvent with 1 element".
  std::string message;
};
constexpr auto json_schema(std::type_identity<ErrorEvent>) {
  return base::record_schema<ErrorEvent>(
      "ErrorEvent", base::field("message", &ErrorEvent::message, Presence::required));
}

struct NetDialReq {
  // A raw Json field takes whatever value is there, null included, so being required tests just
  // for the key: {"addr":null} passes and {"op_id":9} fails with "missing field `addr`". The keys
  // inside the value keep their incoming order, as {"z":1,"a":[true]} shows.
  Json addr;
  std::optional<std::uint64_t> op_id;
};
constexpr auto json_schema(std::type_identity<NetDialReq>) {
  using enum Presence;
  // omitted_when_absent differs from optional on the writing side: an empty op_id leaves no key at
  // all, where optional would write "op_id":null. On reading, both accept a missing key.
  return base::record_schema<NetDialReq>(
      "NetDialReq", base::field("addr", &NetDialReq::addr, required),
      base::field("op_id", &NetDialReq::op_id, omitted_when_absent));
}

struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool finish = false;
};
constexpr auto json_schema(std::type_identity<NetStreamSendReq>) {
  using enum Presence;
  // Null is judged field by field: "op_id":null counts as absent and disappears when written back,
  // while "finish":null is refused because a defaulted bool still needs a boolean once its key is
  // present.
  return base::record_schema<NetStreamSendReq>(
      "NetStreamSendReq", base::field("stream_id", &NetStreamSendReq::stream_id, required),
      base::field("data_b64", &NetStreamSendReq::data_b64, required),
      base::field("op_id", &NetStreamSendReq::op_id, omitted_when_absent),
      base::field("finish", &NetStreamSendReq::finish, defaulted));
}

// Used both as a request and as the element type of NetStreamsReply, so a change to its fields
// alters two message shapes.
struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
};
constexpr auto json_schema(std::type_identity<NetStreamSubscribeReq>) {
  using enum Presence;
  return base::record_schema<NetStreamSubscribeReq>(
      "NetStreamSubscribeReq",
      base::field("stream_id", &NetStreamSubscribeReq::stream_id, required),
      base::field("from_seq", &NetStreamSubscribeReq::from_seq, required));
}

struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
};
constexpr auto json_schema(std::type_identity<NetPresenceSubscribeReq>) {
  return base::record_schema<NetPresenceSubscribeReq>(
      "NetPresenceSubscribeReq",
      base::field("from_seq", &NetPresenceSubscribeReq::from_seq, Presence::required));
}

struct PairJoinReq {
  std::string subnet;
  std::string code;
  // Unlike a plain Json field, this one reads null as absent. The difference does not show in the
  // output, because an absent optional field is itself written as null.
  std::optional<Json> responder_addr;
};
constexpr auto json_schema(std::type_identity<PairJoinReq>) {
  using enum Presence;
  return base::record_schema<PairJoinReq>(
      "PairJoinReq", base::field("subnet", &PairJoinReq::subnet, required),
      base::field("code", &PairJoinReq::code, required),
      base::field("responder_addr", &PairJoinReq::responder_addr, optional));
}

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  // A default-constructed Json is null, so a reply without an address is written with "addr":null,
  // while the absent node_id_hex beside it leaves no key.
  Json addr;
  std::uint64_t conn_count = 0;
};
constexpr auto json_schema(std::type_identity<NetStatusReply>) {
  using enum Presence;
  return base::record_schema<NetStatusReply>(
      "NetStatusReply", base::field("enabled", &NetStatusReply::enabled, required),
      base::field("node_id_hex", &NetStatusReply::node_id_hex, omitted_when_absent),
      base::field("addr", &NetStatusReply::addr, defaulted),
      base::field("conn_count", &NetStatusReply::conn_count, defaulted));
}

// Array input may stop after the last required field: [4,"x"] is enough, with op_id absent,
// applied_now false and remote_addr null. [4] stops one short and is refused with length 1 against
// 5 elements.
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;
};
constexpr auto json_schema(std::type_identity<NetDialed>) {
  using enum Presence;
  return base::record_schema<NetDialed>(
      "NetDialed", base::field("conn_id", &NetDialed::conn_id, required),
      base::field("remote_id_hex", &NetDialed::remote_id_hex, required),
      base::field("op_id", &NetDialed::op_id, omitted_when_absent),
      base::field("applied_now", &NetDialed::applied_now, defaulted),
      base::field("remote_addr", &NetDialed::remote_addr, defaulted));
}

struct NetSent {
  std::uint64_t stream_id = 0;
  // Required here, although the op_id in NetDialed may be absent, so {"stream_id":3} is refused
  // with "missing field `op_id`".
  std::uint64_t op_id = 0;
  bool applied_now = false;
};
constexpr auto json_schema(std::type_identity<NetSent>) {
  using enum Presence;
  return base::record_schema<NetSent>("NetSent",
                                      base::field("stream_id", &NetSent::stream_id, required),
                                      base::field("op_id", &NetSent::op_id, required),
                                      base::field("applied_now", &NetSent::applied_now, defaulted));
}

struct NetStreamsReply {
  std::vector<NetStreamSubscribeReq> streams;
};
constexpr auto json_schema(std::type_identity<NetStreamsReply>) {
  return base::record_schema<NetStreamsReply>(
      "NetStreamsReply", base::field("streams", &NetStreamsReply::streams, Presence::defaulted));
}

struct PairJoinReply {
  bool ok = false;
  // The trailing underscore is there because class is a C++ keyword. The schema gives the JSON key
  // separately as "class", which is the spelling that messages use.
  std::optional<std::string> class_;
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
};
constexpr auto json_schema(std::type_identity<PairJoinReply>) {
  using enum Presence;
  return base::record_schema<PairJoinReply>(
      "PairJoinReply", base::field("ok", &PairJoinReply::ok, required),
      base::field("class", &PairJoinReply::class_, omitted_when_absent),
      base::field("retry_after_secs", &PairJoinReply::retry_after_secs, omitted_when_absent),
      base::field("detail", &PairJoinReply::detail, defaulted));
}

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};
constexpr auto json_schema(std::type_identity<NetPresenceEvent>) {
  using enum Presence;
  // Keys outside this list are skipped: "extra":1 between conn_id and remote_id_hex neither fails
  // the decode nor appears in the written result.
  return base::record_schema<NetPresenceEvent>(
      "NetPresenceEvent", base::field("seq", &NetPresenceEvent::seq, required),
      base::field("kind", &NetPresenceEvent::kind, required),
      base::field("conn_id", &NetPresenceEvent::conn_id, required),
      base::field("remote_id_hex", &NetPresenceEvent::remote_id_hex, required));
}

struct Envelope {
  std::uint32_t protocol_version = 0;
  std::string kind;
  // Held as raw Json so that the envelope can be read before the payload's type is chosen. As a
  // result the check for repeated declared keys does not look inside it: {"k":1,"k":2} becomes
  // {"k":2}.
  Json payload;
};
constexpr auto json_schema(std::type_identity<Envelope>) {
  using enum Presence;
  return base::record_schema<Envelope>(
      "Envelope", base::field("protocol_version", &Envelope::protocol_version, required),
      base::field("kind", &Envelope::kind, required),
      base::field("payload", &Envelope::payload, defaulted));
}

struct Hello {
  std::uint32_t protocol_version = 0;
  Role role = Role::brain;
};
constexpr auto json_schema(std::type_identity<Hello>) {
  using enum Presence;
  return base::record_schema<Hello>(
      "Hello", base::field("protocol_version", &Hello::protocol_version, required),
      base::field("role", &Hello::role, required));
}

// Nested inside InfoLike to show that the rules for missing and repeated keys also reach inner
// records: a second "ts" in text mode is refused, and a missing "attempts" is reported without
// naming the outer record.
struct TessikHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
};
constexpr auto json_schema(std::type_identity<TessikHostError>) {
  using enum Presence;
  return base::record_schema<TessikHostError>(
      "TessikHostError", base::field("reason", &TessikHostError::reason, required),
      base::field("ts", &TessikHostError::ts, required),
      base::field("attempts", &TessikHostError::attempts, required));
}

struct InfoLike {
  std::string id;
  std::optional<std::uint32_t> viewer_count;
  std::optional<TessikHostError> tessik_host_error;
  // The keys of a typed map are data, not declared fields, so a repeated one is no error even in
  // text mode. From {"b":1,"a":2,"b":3} the last b wins and std::map writes the keys sorted, as
  // {"a":2,"b":3}.
  std::map<std::string, std::uint32_t> counts;
};
constexpr auto json_schema(std::type_identity<InfoLike>) {
  using enum Presence;
  return base::record_schema<InfoLike>(
      "InfoLike", base::field("id", &InfoLike::id, required),
      base::field("viewer_count", &InfoLike::viewer_count, omitted_when_absent),
      base::field("tessik_host_error", &InfoLike::tessik_host_error, omitted_when_absent),
      base::field("counts", &InfoLike::counts, defaulted));
}

// Every integer width and the odd types, one field each.
struct Widths {
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::vector<std::uint64_t> list;
  // Read from a JSON sequence but held as a std::set, so ["b","a","b"] comes back as ["a","b"]. A
  // JSON object is refused with "expected a sequence".
  std::set<std::string> names;
  Lone lone = Lone::only;
};
constexpr auto json_schema(std::type_identity<Widths>) {
  using enum Presence;
  return base::record_schema<Widths>(
      "Widths", base::field("u16", &Widths::u16, defaulted),
      base::field("u32", &Widths::u32, defaulted), base::field("u64", &Widths::u64, defaulted),
      base::field("i32", &Widths::i32, defaulted), base::field("list", &Widths::list, defaulted),
      base::field("names", &Widths::names, defaulted),
      base::field("lone", &Widths::lone, defaulted));
}

}  // namespace yav::test_records

namespace yav::base {
namespace {

using namespace yav::test_records;

Json parse(std::string_view text) {
  auto parsed = parse_json_text(text);
  // The streamed operands are evaluated just when the expectation fails, so error() is not touched
  // after a successful parse.
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
  // A failed parse has already been recorded as a test failure; returning a null Json lets the
  // table carry on with its remaining cases.
  return parsed ? std::move(*parsed).take_value() : Json();
}

// What a decode gives, as one line: "= " and the record written back compactly, or "! " and the
// error text.
template <class R>
std::string payload_outcome(std::string_view text) {
  // The text becomes a Json value before the codec sees it, and by then an object holds one value
  // per key. That is why {"session_id":"x","session_id":9} succeeds with 9 here: the string "x" is
  // gone before types are checked.
  auto decoded = decode_payload<R>(parse(text));
  if (!decoded) return "! " + decoded.error().message;
  // Writing the record back tests the encoder too, and makes defaults and absent fields visible.
  // The "= " and "! " prefixes keep a written record from being mistaken for an error text.
  return "= " + to_json_text(*decoded);
}

template <class R>
std::string text_outcome(std::string_view text) {
  // The text goes to the codec unparsed, so a syntax error becomes part of the outcome instead of
  // failing the test, and a repeated declared key can be refused.
  auto decoded = decode_text<R>(text);
  if (!decoded) return "! " + decoded.error().message;
  return "= " + to_json_text(*decoded);
}

// The function pointer lets one array mix record types: payload_outcome<KillReq> and
// text_outcome<Envelope> have the same signature once R is named. R cannot be deduced from the
// text, so each case spells it out.
struct Case {
  const char* name;
  std::string (*decode)(std::string_view);
  const char* input;
  const char* expected;
};

// Pins the order of checks as well as their wording. A value of the wrong type ends reading before
// missing fields are looked for, so {"ack":"yes"} complains about the string and not about
// session_id. In an array a bad element likewise comes before excess length: nine elements for
// SpawnReq starting with 1 report the integer, while nine good ones report "invalid length 9".
TEST(JsonRecord, DecodingRulesReproduceEveryExample) {
  // For a short array the reported length is the position of the first required field without an
  // element, not the array's own size: ["sh"] has one element, args at index 1 falls back to its
  // default, and rows at index 2 fails, giving "invalid length 2". Numbers go by their spelling:
  // 1.0 and 1e3 are floating point and refused for u64, -0 reads as 0, and 18446744073709551616,
  // one past the u64 maximum, is reported as a float. An enum may also come as a one-key object
  // whose value is null, such as {"take":null}.
  const Case cases[] = {
      // Objects, arrays-as-records, unknown keys.
      {"kill object with an unknown key", payload_outcome<KillReq>,
       R"({"session_id":7,"extra":[1,{"x":2}]})", R"(= {"session_id":7})"},
      {"kill as one-element array", payload_outcome<KillReq>, "[7]", R"(= {"session_id":7})"},
      {"kill array too long", payload_outcome<KillReq>, "[7,8]",
       "! invalid length 2, expected fewer elements in array"},
      {"kill empty array", payload_outcome<KillReq>, "[]",
       "! invalid length 0, expected struct KillReq with 1 element"},
      {"kill empty object", payload_outcome<KillReq>, "{}", "! missing field `session_id`"},
      {"kill null payload", payload_outcome<KillReq>, "null",
       "! invalid type: null, expected struct KillReq"},
      {"kill string payload", payload_outcome<KillReq>, R"("7")",
       R"(! invalid type: string "7", expected struct KillReq)"},
      {"kill negative id", payload_outcome<KillReq>, R"({"session_id":-1})",
       "! invalid value: integer `-1`, expected u64"},
      {"kill id with a fraction", payload_outcome<KillReq>, R"({"session_id":1.0})",
       "! invalid type: floating point `1.0`, expected u64"},
      {"kill id with an exponent", payload_outcome<KillReq>, R"({"session_id":1e3})",
       "! invalid type: floating point `1000.0`, expected u64"},
      {"kill id beyond 64 bits", payload_outcome<KillReq>, R"({"session_id":18446744073709551616})",
       "! invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"kill id at the u64 maximum", payload_outcome<KillReq>,
       R"({"session_id":18446744073709551615})", R"(= {"session_id":18446744073709551615})"},
      {"kill id negative zero", payload_outcome<KillReq>, R"({"session_id":-0})",
       R"(= {"session_id":0})"},
      {"kill id as boolean", payload_outcome<KillReq>, R"({"session_id":true})",
       "! invalid type: boolean `true`, expected u64"},
      {"kill id as sequence", payload_outcome<KillReq>, R"({"session_id":[1]})",
       "! invalid type: sequence, expected u64"},
      {"kill id as map", payload_outcome<KillReq>, R"({"session_id":{}})",
       "! invalid type: map, expected u64"},
      {"kill repeated key keeps the last value", payload_outcome<KillReq>,
       R"({"session_id":"x","session_id":9})", R"(= {"session_id":9})"},
      {"kill keys match case", payload_outcome<KillReq>, R"({"Session_Id":7})",
       "! missing field `session_id`"},

      // Defaults stand only for a missing key; optional fields read null as absent.
      {"input without ack", payload_outcome<InputReq>, R"({"session_id":1,"data_b64":""})",
       R"(= {"session_id":1,"data_b64":"","op_id":null,"ack":true})"},
      {"input with null ack", payload_outcome<InputReq>,
       R"({"session_id":1,"data_b64":"","ack":null})", "! invalid type: null, expected a boolean"},
      {"input with null op_id", payload_outcome<InputReq>,
       R"({"session_id":1,"data_b64":"","op_id":null})",
       R"(= {"session_id":1,"data_b64":"","op_id":null,"ack":true})"},
      {"input with op_id", payload_outcome<InputReq>,
       R"({"op_id":5,"ack":false,"data_b64":"QQ==","session_id":1})",
       R"(= {"session_id":1,"data_b64":"QQ==","op_id":5,"ack":false})"},
      {"input data as number", payload_outcome<InputReq>, R"({"session_id":1,"data_b64":5})",
       "! invalid type: integer `5`, expected a string"},
      {"the first bad value ends the reading before missing fields", payload_outcome<InputReq>,
       R"({"ack":"yes"})", R"(! invalid type: string "yes", expected a boolean)"},

      // SpawnReq: defaults, ranges, missing fields in declared order, arrays.
      {"spawn minimal", payload_outcome<SpawnReq>, R"({"program":"sh","rows":24,"cols":80})",
       R"(= {"program":"sh","args":[],"rows":24,"cols":80,"endpoint":"","cwd":null,"env":{},)"
       R"("translation_binary":null})"},
      {"spawn rows out of range", payload_outcome<SpawnReq>,
       R"({"program":"sh","rows":70000,"cols":80})",
       "! invalid value: integer `70000`, expected u16"},
      {"spawn without rows", payload_outcome<SpawnReq>, R"({"program":"sh","cols":80})",
       "! missing field `rows`"},
      {"spawn with only args", payload_outcome<SpawnReq>, R"({"args":["a"]})",
       "! missing field `program`"},
      {"spawn env held in key order", payload_outcome<SpawnReq>,
       R"({"program":"sh","rows":1,"cols":2,"env":{"B":"2","A":"1"}})",
       R"(= {"program":"sh","args":[],"rows":1,"cols":2,"endpoint":"","cwd":null,)"
       R"("env":{"A":"1","B":"2"},"translation_binary":null})"},
      {"spawn env value of the wrong type", payload_outcome<SpawnReq>,
       R"({"program":"sh","rows":1,"cols":2,"env":{"A":1}})",
       "! invalid type: integer `1`, expected a string"},
      {"spawn env not a map", payload_outcome<SpawnReq>,
       R"({"program":"sh","rows":1,"cols":2,"env":["A"]})",
       "! invalid type: sequence, expected a map"},
      {"spawn args not a sequence", payload_outcome<SpawnReq>,
       R"({"program":"sh","rows":1,"cols":2,"args":"a"})",
       R"(! invalid type: string "a", expected a sequence)"},
      {"spawn array with the program alone", payload_outcome<SpawnReq>, R"(["sh"])",
       "! invalid length 2, expected struct SpawnReq with 8 elements"},
      {"spawn array up to cols", payload_outcome<SpawnReq>, R"(["sh",[],24,80])",
       R"(= {"program":"sh","args":[],"rows":24,"cols":80,"endpoint":"","cwd":null,"env":{},)"
       R"("translation_binary":null})"},
      {"spawn array with a null optional", payload_outcome<SpawnReq>,
       R"(["sh",[],24,80,"ep",null,{},"/t"])",
       R"(= {"program":"sh","args":[],"rows":24,"cols":80,"endpoint":"ep","cwd":null,"env":{},)"
       R"("translation_binary":"/t"})"},
      {"spawn array element of the wrong type", payload_outcome<SpawnReq>, R"(["sh",[],"24"])",
       R"(! invalid type: string "24", expected u16)"},
      {"spawn array with a bad element and too long", payload_outcome<SpawnReq>,
       R"([1,[],24,80,"",null,{},null,9])", "! invalid type: integer `1`, expected a string"},
      {"spawn array of nine", payload_outcome<SpawnReq>, R"(["sh",[],24,80,"",null,{},null,9])",
       "! invalid length 9, expected fewer elements in array"},

      // Enumerations.
      {"subscribe without intent asks for control", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0})",
       R"(= {"session_id":3,"from_seq":0,"intent":"control","by":null})"},
      {"subscribe intent of the wrong case", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":"Take"})",
       "! unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {"subscribe intent as a one-key object", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":{"take":null}})",
       R"(= {"session_id":3,"from_seq":0,"intent":"take","by":null})"},
      {"subscribe intent null", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":null})",
       "! invalid type: null, expected string or map"},
      {"subscribe intent number", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":1})",
       "! invalid type: integer `1`, expected string or map"},
      {"subscribe intent array", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":["take"]})",
       "! invalid type: sequence, expected string or map"},
      {"subscribe intent object of two keys", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":{"take":null,"viewer":null}})",
       "! invalid value: map, expected map with a single key"},
      {"subscribe intent empty object", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":{}})",
       "! invalid value: map, expected map with a single key"},
      {"subscribe intent object naming no value", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":{"Take":null}})",
       "! unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {"subscribe intent object with a value", payload_outcome<SubscribeReq>,
       R"({"session_id":3,"from_seq":0,"intent":{"take":1}})",
       "! invalid type: integer `1`, expected unit variant"},
      {"hello role of the wrong case", payload_outcome<Hello>,
       R"({"protocol_version":1,"role":"Brain"})",
       "! unknown variant `Brain`, expected `broker` or `brain`"},
      {"hello role viewer", payload_outcome<Hello>, R"({"protocol_version":1,"role":"viewer"})",
       "! unknown variant `viewer`, expected `broker` or `brain`"},
      {"hello", payload_outcome<Hello>, R"({"protocol_version":7,"role":"brain"})",
       R"(= {"protocol_version":7,"role":"brain"})"},
      {"a single name", payload_outcome<Widths>, R"({"lone":"other"})",
       "! unknown variant `other`, expected `only`"},

      // Session replies.
      {"spawned without pid", payload_outcome<Spawned>, R"({"session_id":1})",
       R"(= {"session_id":1,"pid":null})"},
      {"spawned as [1]", payload_outcome<Spawned>, "[1]", R"(= {"session_id":1,"pid":null})"},
      {"spawned array too long", payload_outcome<Spawned>, "[4,17,9]",
       "! invalid length 3, expected fewer elements in array"},
      {"spawned empty array", payload_outcome<Spawned>, "[]",
       "! invalid length 0, expected struct Spawned with 2 elements"},
      {"exit with null code", payload_outcome<ExitEvent>, R"({"session_id":2,"code":null})",
       R"(= {"session_id":2,"code":null})"},
      {"exit code negative", payload_outcome<ExitEvent>, R"({"session_id":2,"code":-1073741510})",
       R"(= {"session_id":2,"code":-1073741510})"},
      {"exit code beyond i32", payload_outcome<ExitEvent>, R"({"session_id":2,"code":3221225786})",
       "! invalid value: integer `3221225786`, expected i32"},
      {"size rows out of range", payload_outcome<SizeEvent>,
       R"({"session_id":1,"rows":70000,"cols":80})",
       "! invalid value: integer `70000`, expected u16"},
      {"size array short", payload_outcome<SizeEvent>, "[1,24]",
       "! invalid length 2, expected struct SizeEvent with 3 elements"},
      {"applied without applied_now", payload_outcome<AppliedEvent>,
       R"({"session_id":1,"op_id":2})", R"(= {"session_id":1,"op_id":2,"applied_now":false})"},
      {"session info defaults", payload_outcome<SessionInfo>, R"({"session_id":5})",
       R"(= {"session_id":5,"endpoint":"","resume_seq":0,"controller_by":null})"},
      {"sessions reply empty object", payload_outcome<SessionsReply>, "{}", R"(= {"sessions":[]})"},
      {"sessions reply empty array", payload_outcome<SessionsReply>, "[]", R"(= {"sessions":[]})"},
      {"sessions reply with a bad entry", payload_outcome<SessionsReply>,
       R"({"sessions":[{"session_id":1},{}]})", "! missing field `session_id`"},
      {"sessions reply with an entry of the wrong type", payload_outcome<SessionsReply>,
       R"({"sessions":[7]})", "! invalid type: integer `7`, expected struct SessionInfo"},
      {"error event array", payload_outcome<ErrorEvent>, "[]",
       "! invalid length 0, expected struct ErrorEvent with 1 element"},
      {"error event of the wrong type", payload_outcome<ErrorEvent>, "false",
       "! invalid type: boolean `false`, expected struct ErrorEvent"},

      // Network commands and replies.
      {"dial with null addr", payload_outcome<NetDialReq>, R"({"addr":null})",
       R"(= {"addr":null})"},
      {"dial without addr", payload_outcome<NetDialReq>, R"({"op_id":9})",
       "! missing field `addr`"},
      {"dial keeps the order inside addr", payload_outcome<NetDialReq>,
       R"({"op_id":9,"addr":{"z":1,"a":[true]}})", R"(= {"addr":{"z":1,"a":[true]},"op_id":9})"},
      {"send without finish", payload_outcome<NetStreamSendReq>, R"({"stream_id":1,"data_b64":""})",
       R"(= {"stream_id":1,"data_b64":"","finish":false})"},
      {"send with null finish", payload_outcome<NetStreamSendReq>,
       R"({"stream_id":1,"data_b64":"","finish":null})",
       "! invalid type: null, expected a boolean"},
      {"send with null op_id", payload_outcome<NetStreamSendReq>,
       R"({"stream_id":1,"data_b64":"","op_id":null,"finish":true})",
       R"(= {"stream_id":1,"data_b64":"","finish":true})"},
      {"stream subscribe as [4,0]", payload_outcome<NetStreamSubscribeReq>, "[4,0]",
       R"(= {"stream_id":4,"from_seq":0})"},
      {"stream subscribe as [4]", payload_outcome<NetStreamSubscribeReq>, "[4]",
       "! invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
      {"presence subscribe without from_seq", payload_outcome<NetPresenceSubscribeReq>,
       R"({"stream_id":4})", "! missing field `from_seq`"},
      {"pair-join with null responder", payload_outcome<PairJoinReq>,
       R"({"subnet":"s","code":"123456","responder_addr":null})",
       R"(= {"subnet":"s","code":"123456","responder_addr":null})"},
      {"pair-join with a responder", payload_outcome<PairJoinReq>,
       R"({"subnet":"s","code":"1","responder_addr":{"node_id":"ab"}})",
       R"(= {"subnet":"s","code":"1","responder_addr":{"node_id":"ab"}})"},
      {"net status without a net host", payload_outcome<NetStatusReply>, R"({"enabled":false})",
       R"(= {"enabled":false,"addr":null,"conn_count":0})"},
      {"net status with null node id", payload_outcome<NetStatusReply>,
       R"({"enabled":true,"node_id_hex":null,"addr":{"a":1},"conn_count":2})",
       R"(= {"enabled":true,"addr":{"a":1},"conn_count":2})"},
      {"dialed as [4,\"x\"]", payload_outcome<NetDialed>, R"([4,"x"])",
       R"(= {"conn_id":4,"remote_id_hex":"x","applied_now":false,"remote_addr":null})"},
      {"dialed as [4]", payload_outcome<NetDialed>, "[4]",
       "! invalid length 1, expected struct NetDialed with 5 elements"},
      {"sent without applied_now", payload_outcome<NetSent>, R"({"stream_id":3,"op_id":9})",
       R"(= {"stream_id":3,"op_id":9,"applied_now":false})"},
      {"sent without op_id", payload_outcome<NetSent>, R"({"stream_id":3})",
       "! missing field `op_id`"},
      {"streams reply empty", payload_outcome<NetStreamsReply>, "{}", R"(= {"streams":[]})"},
      {"pair joined ok", payload_outcome<PairJoinReply>, R"({"ok":true})",
       R"(= {"ok":true,"detail":""})"},
      {"pair joined with null class", payload_outcome<PairJoinReply>,
       R"({"ok":false,"class":null})", R"(= {"ok":false,"detail":""})"},
      {"pair joined keeps key order", payload_outcome<PairJoinReply>,
       R"({"detail":"d","retry_after_secs":30,"class":"rate-limited","ok":false})",
       R"(= {"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"d"})"},
      {"presence event without remote id", payload_outcome<NetPresenceEvent>,
       R"({"seq":0,"kind":"connected","conn_id":1})", "! missing field `remote_id_hex`"},
      {"presence event with an extra key", payload_outcome<NetPresenceEvent>,
       R"({"seq":0,"kind":"connected","conn_id":1,"extra":1,"remote_id_hex":"ab"})",
       R"(= {"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})"},

      // Integer widths and other field types.
      {"u16 maximum", payload_outcome<Widths>, R"({"u16":65535})",
       R"(= {"u16":65535,"u32":0,"u64":0,"i32":0,"list":[],"names":[],"lone":"only"})"},
      {"u16 one past", payload_outcome<Widths>, R"({"u16":65536})",
       "! invalid value: integer `65536`, expected u16"},
      {"u32 one past", payload_outcome<Widths>, R"({"u32":4294967296})",
       "! invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", payload_outcome<Widths>, R"({"u32":-1})",
       "! invalid value: integer `-1`, expected u32"},
      {"i32 minimum", payload_outcome<Widths>, R"({"i32":-2147483648})",
       R"(= {"u16":0,"u32":0,"u64":0,"i32":-2147483648,"list":[],"names":[],"lone":"only"})"},
      {"i32 one below", payload_outcome<Widths>, R"({"i32":-2147483649})",
       "! invalid value: integer `-2147483649`, expected i32"},
      {"i32 one past", payload_outcome<Widths>, R"({"i32":2147483648})",
       "! invalid value: integer `2147483648`, expected i32"},
      {"u64 far below", payload_outcome<Widths>, R"({"u64":-9223372036854775808})",
       "! invalid value: integer `-9223372036854775808`, expected u64"},
      {"u64 below the 64-bit range", payload_outcome<Widths>, R"({"u64":-9223372036854775809})",
       "! invalid type: floating point `-9223372036854776000.0`, expected u64"},
      {"small float", payload_outcome<Widths>, R"({"u64":1e-7})",
       "! invalid type: floating point `0.0000001`, expected u64"},
      {"float with digits", payload_outcome<Widths>, R"({"u64":12.5})",
       "! invalid type: floating point `12.5`, expected u64"},
      {"negative zero float", payload_outcome<Widths>, R"({"u64":-0.0})",
       "! invalid type: floating point `-0.0`, expected u64"},
      {"list element out of range", payload_outcome<Widths>, R"({"list":[1,-2]})",
       "! invalid value: integer `-2`, expected u64"},
      {"set collapses repeats and sorts", payload_outcome<Widths>, R"({"names":["b","a","b"]})",
       R"(= {"u16":0,"u32":0,"u64":0,"i32":0,"list":[],"names":["a","b"],"lone":"only"})"},
      {"set from a map", payload_outcome<Widths>, R"({"names":{}})",
       "! invalid type: map, expected a sequence"},
      {"strings found are quoted with escapes", payload_outcome<Widths>,
       R"({"u16":"a\"b\\c\td\re\nf\u0000g\u007fh\u0085i\u00e9"})",
       "! invalid type: string \"a\\\"b\\\\c\\td\\re\\nf\\u{0}g\\u{7f}h\\u{85}i\xC3\xA9\", "
       "expected u16"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the failing line is the same for the whole
    // table.
    SCOPED_TRACE(c.name);
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports the failing cases
    // together. The left side is a std::string, which makes this a comparison of contents and not
    // of pointers.
    EXPECT_EQ(c.decode(c.input), c.expected) << c.input;
  }
}

// Text mode refuses a second occurrence of a declared key whatever the values are:
// "viewer_count":null followed by 2 is still a duplicate. Repeats of undeclared keys, and repeats
// inside raw Json or typed map values, keep the last value as in payload mode.
TEST(JsonRecord, TextModeRefusesARepeatedDeclaredKey) {
  // In the case with two "x" keys, the first value holds a repeated "reason" and is then replaced
  // by 1. Its repeat must be forgotten with it, or the valid tessik_host_error, which declares a
  // field of that name, could be blamed for it. In the last case column 18 is the stray x: the
  // object takes 16 characters and the space is the 17th.
  const Case cases[] = {
      {"envelope kind twice", text_outcome<Envelope>,
       R"({"protocol_version":1,"kind":"a","kind":"b"})", "! duplicate field `kind`"},
      {"envelope repeated undeclared key", text_outcome<Envelope>,
       R"({"protocol_version":1,"kind":"a","x":1,"x":2})",
       R"(= {"protocol_version":1,"kind":"a","payload":null})"},
      {"repeated key inside the payload value", text_outcome<Envelope>,
       R"({"protocol_version":1,"kind":"a","payload":{"k":1,"k":2}})",
       R"(= {"protocol_version":1,"kind":"a","payload":{"k":2}})"},
      {"envelope without payload", text_outcome<Envelope>, R"({"kind":"x","protocol_version":0})",
       R"(= {"protocol_version":0,"kind":"x","payload":null})"},
      {"envelope as array", text_outcome<Envelope>, R"([1,"hello"])",
       R"(= {"protocol_version":1,"kind":"hello","payload":null})"},
      {"envelope version too large", text_outcome<Envelope>,
       R"({"protocol_version":4294967296,"kind":"a"})",
       "! invalid value: integer `4294967296`, expected u32"},
      {"envelope version negative", text_outcome<Envelope>, R"({"protocol_version":-1,"kind":"a"})",
       "! invalid value: integer `-1`, expected u32"},
      {"envelope kind not a string", text_outcome<Envelope>, R"({"protocol_version":1,"kind":5})",
       "! invalid type: integer `5`, expected a string"},
      {"nested record repeated key", text_outcome<InfoLike>,
       R"({"id":"a","tessik_host_error":{"reason":"r","ts":"t","attempts":1,"ts":"u"}})",
       "! duplicate field `ts`"},
      {"nested record missing field", text_outcome<InfoLike>,
       R"({"id":"a","tessik_host_error":{"reason":"r","ts":"t"}})", "! missing field `attempts`"},
      {"typed map keeps the last value", text_outcome<InfoLike>,
       R"({"id":"a","counts":{"b":1,"a":2,"b":3}})", R"(= {"id":"a","counts":{"a":2,"b":3}})"},
      {"repeated optional key", text_outcome<InfoLike>,
       R"({"id":"a","viewer_count":null,"viewer_count":2})", "! duplicate field `viewer_count`"},
      {"the value a repeated undeclared key replaced does not count", text_outcome<InfoLike>,
       R"({"x":{"reason":"r","reason":"r"},"x":1,"id":"a",)"
       R"("tessik_host_error":{"reason":"r","ts":"t","attempts":1}})",
       R"(= {"id":"a","tessik_host_error":{"reason":"r","ts":"t","attempts":1},"counts":{}})"},
      {"payload mode keeps the last value", payload_outcome<InfoLike>, R"({"id":"a","id":"b"})",
       R"(= {"id":"b","counts":{}})"},
      {"text errors reach the caller", text_outcome<KillReq>, R"({"session_id":1} x)",
       "! parse error at line 1, column 18: syntax error while parsing value - invalid "
       "literal; last read: '1} x'; expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case here goes through text_outcome except the InfoLike one marked as payload mode,
    // which shows the same kind of repeat being accepted there.
    EXPECT_EQ(c.decode(c.input), c.expected) << c.input;
  }
}

TEST(JsonRecord, WritesFieldsInDeclaredOrder) {
  NetDialReq dial{.addr = Json::parse(R"({"node_id":"ab","direct_addresses":[]})")};
  EXPECT_EQ(to_json_text(dial), R"({"addr":{"node_id":"ab","direct_addresses":[]}})");
  // Setting op_id makes its key appear after addr, its place in the schema; before this line the
  // key is left out altogether.
  dial.op_id = 9;
  EXPECT_EQ(to_json_text(dial), R"({"addr":{"node_id":"ab","direct_addresses":[]},"op_id":9})");

  // Members left out of a designated initializer take their own initializers, so data_b64 is still
  // written as an empty string, while the unset op_id is omitted.
  EXPECT_EQ(to_json_text(NetStreamSendReq{.stream_id = 1, .finish = true}),
            R"({"stream_id":1,"data_b64":"","finish":true})");
  EXPECT_EQ(to_json_text(NetStatusReply{}), R"({"enabled":false,"addr":null,"conn_count":0})");
  // The cast keeps the low 32 bits, so 3221225786 becomes 3221225786 - 4294967296 = -1073741510,
  // and that signed number is what gets written.
  EXPECT_EQ(
      to_json_text(ExitEvent{.session_id = 1, .code = static_cast<std::int32_t>(3221225786u)}),
      R"({"session_id":1,"code":-1073741510})");
  EXPECT_EQ(to_json_text(SessionsReply{}), R"({"sessions":[]})");
  // The key is written as "class", not "class_", and the unset retry_after_secs leaves no gap or
  // null between it and detail.
  EXPECT_EQ(to_json_text(PairJoinReply{.ok = false, .class_ = "rate-limited", .detail = "x"}),
            R"({"ok":false,"class":"rate-limited","detail":"x"})");
  EXPECT_EQ(to_json_text(SubscribeReq{.session_id = 2, .intent = AttachIntent::viewer}),
            R"({"session_id":2,"from_seq":0,"intent":"viewer","by":null})");

  // The map is filled out of order on purpose. std::map sorts its keys by character code, which
  // puts the capital first: "B", "a", "b". An empty value such as the one for "a" is still
  // written.
  SpawnReq spawn{.program = "sh", .rows = 1, .cols = 2, .env = {{"b", "2"}, {"B", "1"}, {"a", ""}}};
  EXPECT_EQ(to_json_text(spawn),
            R"({"program":"sh","args":[],"rows":1,"cols":2,"endpoint":"","cwd":null,)"
            R"("env":{"B":"1","a":"","b":"2"},"translation_binary":null})");
}

TEST(JsonRecord, WritesInvalidUtf8AsReplacement) {
  // The byte FF cannot occur in valid UTF-8, so writing it must neither fail nor copy it through:
  // it becomes the three bytes EF BF BD, the replacement character. The space after the escape
  // matters, because a hex escape takes in any hex digits that follow it.
  ErrorEvent error{.message = std::string("bad \xFF path")};
  EXPECT_EQ(to_json_text(error), "{\"message\":\"bad \xEF\xBF\xBD path\"}");
}

TEST(JsonRecord, PrettyTextIsTwoSpaceIndented) {
  InfoLike info{.id = "a", .viewer_count = 2, .counts = {{"z", 1}}};
  // Nesting adds two spaces per level, there is no newline at the end, and the absent
  // tessik_host_error is left out as in compact form.
  EXPECT_EQ(to_json_pretty(info),
            "{\n  \"id\": \"a\",\n  \"viewer_count\": 2,\n  \"counts\": {\n    \"z\": 1\n  }\n}");
  // An empty array stays on one line as "[]", both on its own and as a field value in the next
  // check.
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
  EXPECT_EQ(to_json_pretty(SessionsReply{}), "{\n  \"sessions\": []\n}");
}

TEST(JsonRecord, RoundTripsThroughText) {
  // The argument with quotes and a newline makes the trip depend on escaping and unescaping, and
  // the empty translation_binary has to survive as a written null that reads back as absent.
  SpawnReq spawn{.program = "p",
                 .args = {"-c", "echo \"hi\"\n"},
                 .rows = 24,
                 .cols = 80,
                 .endpoint = "ep",
                 .cwd = "/tmp",
                 .env = {{"A", "1"}},
                 .translation_binary = std::nullopt};
  auto back = decode_text<SpawnReq>(to_json_text(spawn));
  // ASSERT leaves the test when decoding failed, so the lines below do not dereference a missing
  // value.
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The records define no equality operator, so the two are compared by their written text, which
  // covers all the fields in the schema. The args and cwd checks after it compare members directly
  // and so do not rely on the encoder.
  EXPECT_EQ(to_json_text(*back), to_json_text(spawn));
  EXPECT_EQ(back->args, spawn.args);
  EXPECT_EQ(back->cwd, spawn.cwd);
}

// A record whose writing fails is an invariant violation named after the record.
struct Unwritable {};
}  // namespace
}  // namespace yav::base

// An explicit specialization has to be declared in a namespace that encloses the primary template,
// which is why the unnamed namespace is closed first and reopened afterwards. It must also come
// before the first use of the codec for this type, in the test below.
template <>
struct yav::base::Codec<yav::base::Unwritable> {
  // The codec's name for the type supplies the first word of the violation text, "Unwritable
  // serializes".
  static constexpr std::string_view type_name = "Unwritable";
  static DecodeResult<Unwritable> decode(const Json&, const DecodeContext&) { return Unwritable{}; }
  // Throws on purpose: the value is a JSON string, and asking it for an array element by index is
  // a type error.
  static Json encode(const Unwritable&) { return Json("x").at(0); }
};

namespace yav::base {
namespace {

// to_json must turn the codec's exception into an InvariantViolation. An exception of another type
// would pass this catch clause and be reported by GoogleTest as a failure.
TEST(JsonRecord, FailedWritingIsAnInvariantViolation) {
  try {
    (void)to_json(Unwritable{});
    // Reached just when to_json returns normally, so that a write which succeeds does not let the
    // test pass unnoticed.
    FAIL() << "no violation";
  } catch (const InvariantViolation& violation) {
    // what() returns a C string, so STREQ is needed to compare the characters and not the
    // addresses.
    EXPECT_STREQ(violation.what(), "Unwritable serializes");
  }
}

// The digits are the shortest that read back as the same double, written without an exponent and
// with at least one decimal. For 2 to the power 64 these are 18446744073709552, followed by three
// zeros that merely fill the places up to the point. Small values get leading zeros instead, as
// 1e-7 does, and negative zero keeps its sign.
TEST(JsonErrorText, FloatsShowShortestDigitsPositionally) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1000.0, "1000.0"},
      {1e-7, "0.0000001"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {12.5, "12.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-1.5e-3, "-0.0015"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(float_text(value), text);
  }
  // 1e300 is written out in full: the digit 1, then 300 zeros, then ".0", which makes 303
  // characters.
  EXPECT_EQ(float_text(1e300).size(), std::string("1").size() + 300 + 2);
}

TEST(JsonErrorText, QuotedTextEscapesLikeTheBroker) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"spawn", "\"spawn\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string_view("\0\x1b", 2), "\"\\u{0}\\u{1b}\""},
      {"\xC2\x9F\xC2\xA0", "\"\\u{9f}\xC2\xA0\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(quoted_text(text), quoted);
  }
}

// The wording depends on the number of names: one stands alone, two are joined with "or", and
// three take "one of" with commas and no final "or". The enum refusals in the decoding table show
// the same three forms.
TEST(JsonErrorText, VariantLists) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(variant_list(one), "`a`");
  EXPECT_EQ(variant_list(two), "`a` or `b`");
  EXPECT_EQ(variant_list(three), "one of `a`, `b`, `c`");
  // The function hands back a failed result holding the message, so the text is read through
  // error(). The name given appears in it unchanged.
  EXPECT_EQ(untagged_mismatch("PidValue").error().message,
            "data did not match any variant of untagged enum PidValue");
}

}  // namespace
}  // namespace yav::base
