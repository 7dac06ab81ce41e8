/*
 * Pins the JSON form of the subnet registry and the removal of nodes from it. Two tables feed
 * documents to decode_subnet_registry: accepted ones are encoded again, compared as text and
 * decoded once more, refused ones are checked for a part of the error message. The last test
 * decodes a registry, runs evict_nodes on it in place and compares the encoded result.
 */
#include "mesh/registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace yav::mesh {
namespace {

TEST(SubnetRegistry, ReadsAndWritesTheFileForm) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;  // compact form of what is written back
  };
  // Input may give fields in any order, leave out by_id or node_labels, and write a record as an
  // array in declared field order: ["n","Suspended",4,"r"] is node n, status Suspended, epoch 4,
  // resources r. Output has one form: both top-level keys present, object records, and absent
  // optional fields left out.
  const Row rows[] = {
      {"an empty object", R"({})", R"({"by_id":{},"node_labels":{}})"},
      {"only the required fields", R"({"by_id":{"i":[{"epoch":3,"status":"Active","node":"n"}]}})",
       R"({"by_id":{"i":[{"node":"n","status":"Active","epoch":3}]},"node_labels":{}})"},
      {"empty lists and nulls are left out",
       R"({"by_id":{"i":[{"node":"n","status":"Dormant","epoch":0,"shell_adapters":[],)"
       R"("node_label":null,"resources":null,"last_active_ms":null}]}})",
       R"({"by_id":{"i":[{"node":"n","status":"Dormant","epoch":0}]},"node_labels":{}})"},
      {"every field, in declared order",
       R"({"node_labels":{"n":{"epoch":2,"label":"lap"}},"by_id":{"i":[{"endpoint_type":"t",)"
       R"("machine_id":"m","node_label":"lap","shell_adapters":["sh"],"last_active_ms":5,)"
       R"("resources":"r","epoch":1,"status":"Offline","node":"n"}]}})",
       R"({"by_id":{"i":[{"node":"n","status":"Offline","epoch":1,"resources":"r",)"
       R"("last_active_ms":5,"shell_adapters":["sh"],"node_label":"lap","machine_id":"m",)"
       R"("endpoint_type":"t"}]},"node_labels":{"n":{"label":"lap","epoch":2}}})"},
      {"keys come out in ascending order",
       R"({"by_id":{"b":[],"a":[]},"node_labels":{"y":{"label":"1","epoch":1},"x":["2",2]}})",
       R"({"by_id":{"a":[],"b":[]},"node_labels":{"x":{"label":"2","epoch":2},)"
       R"("y":{"label":"1","epoch":1}}})"},
      {"records as arrays, optional fields missing at the end",
       R"([{"i":[["n","Suspended",4,"r"]]},{}])",
       R"({"by_id":{"i":[{"node":"n","status":"Suspended","epoch":4,"resources":"r"}]},)"
       R"("node_labels":{}})"},
      {"unknown keys are dropped", R"({"by_id":{},"extra":1,"node_labels":{}})",
       R"({"by_id":{},"node_labels":{}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto registry = decode_subnet_registry(row.in);
    // Ends the whole test at the first row that does not decode, as the lines below read the
    // value.
    ASSERT_TRUE(registry.has_value()) << registry.error().message;
    const std::string written = encode_subnet_registry(*registry);
    // Parsing and dumping takes out the line breaks and indentation, so the expected text fits the
    // table while still pinning the order of the keys.
    EXPECT_EQ(base::Json::parse(written).dump(), row.out);
    // Written pretty, and read back to the same registry.
    EXPECT_NE(written.find("\n  \"by_id\""), std::string::npos);
    EXPECT_EQ(decode_subnet_registry(written), registry);
  }
}

TEST(SubnetRegistry, RefusesDocumentsThatBreakTheReadingRules) {
  struct Row {
    const char* name;
    const char* in;
    const char* error_holds;
  };
  // Repeated keys are refused at each level, not merged or overwritten. 18446744073709551616 is
  // 2^64, one more than an unsigned 64-bit epoch can hold. The array ["n","Active"] stops before
  // epoch, the third field and a required one, whereas the accepted table's short array lacks
  // optional fields alone.
  const Row rows[] = {
      {"an instance without status", R"({"by_id":{"i":[{"node":"n","epoch":1}]}})",
       "missing field `status`"},
      {"a status in lower case", R"({"by_id":{"i":[{"node":"n","status":"active","epoch":1}]}})",
       "unknown variant `active`"},
      {"a repeated field",
       R"({"by_id":{"i":[{"node":"n","node":"m","status":"Active","epoch":1}]}})",
       "duplicate field `node`"},
      {"a repeated id", R"({"by_id":{"i":[],"i":[]}})", "duplicate key `i`"},
      {"a repeated label key", R"({"node_labels":{"n":["a",1],"n":["b",2]}})", "duplicate key `n`"},
      {"a repeated top-level key", R"({"by_id":{},"by_id":{}})", "duplicate field `by_id`"},
      {"a negative epoch", R"({"by_id":{"i":[{"node":"n","status":"Active","epoch":-1}]}})",
       "invalid value"},
      {"an epoch beyond 64 bits",
       R"({"by_id":{"i":[{"node":"n","status":"Active","epoch":18446744073709551616}]}})", ""},
      {"a label without epoch", R"({"node_labels":{"n":{"label":"a"}}})", "missing field `epoch`"},
      {"a list where a registry belongs", R"(["x"])", ""},
      {"an array instance missing a required field", R"({"by_id":{"i":[["n","Active"]]}})",
       "struct Instance"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto registry = decode_subnet_registry(row.in);
    ASSERT_FALSE(registry.has_value());
    // Looks for a part of the message, so the text around it may change freely.
    EXPECT_NE(registry.error().message.find(row.error_holds), std::string::npos)
        << registry.error().message;
  }
}

TEST(SubnetRegistry, EvictNodesRemovesTheNodeEverywhereAndEmptiedIds) {
  auto registry = decode_subnet_registry(R"({"by_id":{
      "a":[{"node":"old","status":"Active","epoch":1}],
      "b":[{"node":"keep","status":"Active","epoch":1},{"node":"old","status":"Dormant","epoch":2},
           {"node":"keep2","status":"Active","epoch":1}],
      "c":[{"node":"other","status":"Active","epoch":1}]},
    "node_labels":{"old":{"label":"lap","epoch":1}}})");
  ASSERT_TRUE(registry.has_value());
  // Keys a and c held nothing but evicted nodes and go with them; b loses its middle instance and
  // keeps the other two in their order. The label of "old" stays, because eviction works on by_id
  // and leaves node_labels alone.
  evict_nodes(*registry, {"old", "other"});
  EXPECT_EQ(base::Json::parse(encode_subnet_registry(*registry)).dump(),
            R"({"by_id":{"b":[{"node":"keep","status":"Active","epoch":1},)"
            R"({"node":"keep2","status":"Active","epoch":1}]},)"
            R"("node_labels":{"old":{"label":"lap","epoch":1}}})");
}

}  // namespace
}  // namespace yav::mesh
