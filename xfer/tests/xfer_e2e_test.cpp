// Fetch, push and serve between two brains, through a fake pair of brokers with net hosts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "net/ndjson.hpp"
#include "store/nodeid.hpp"
#include "store/perch.hpp"
#include "xfer/tests/fake_mesh.hpp"
#include "xfer/tests/progress_recorder.hpp"
#include "xfer/tests/test_files.hpp"
#include "xfer/xfer.hpp"
#include "xfer/xfer_receive.hpp"
#include "xfer/xfer_serve.hpp"

namespace yav::xfer {
namespace {

namespace fs = std::filesystem;
using test::FakeMesh;
using test::read_file;
using test::Recorder;
using test::Step;
using test::write_file;
namespace outcome = xfer_outcome;

// The default size makes two full chunks of 65536 bytes and a rest of 18928. The period 251 does
// not divide 65536, so the chunks start with different bytes (0, 25 and 50) and a chunk written at
// the wrong offset shows up in a comparison.
std::vector<std::uint8_t> payload(std::size_t n = 150000) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

// Node A serves and node B dials it, both through one FakeMesh. The calls on either side block on
// each other, so a test that uses fetch or push runs it on a second thread and serves on its own;
// results are read after the join.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests write and remove files of the state root: never the user's own.
    if (std::getenv("YAV_HOME") == nullptr) GTEST_SKIP() << "needs YAV_HOME; run through ctest";
    dir_ = test::make_temp_dir("yav-xfer-e2e");
    ASSERT_FALSE(dir_.empty());
    root_ = dir_ / "root";
    fs::create_directories(root_);
    // The identity folder lies outside dir_ and outlasts a test, so it is cleared before as well
    // as after; otherwise a key left by an earlier run would be picked up.
    fs::remove_all(store::identity_dir());
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp skipped or failed. An empty dir_ means that nothing
    // was set up, and then the identity folder must be left alone.
    if (dir_.empty()) return;
    fs::remove_all(dir_);
    fs::remove_all(store::identity_dir());
  }

  BrainClient brain(FakeMesh::Node node) {
    auto client = brain_connect(mesh_.socket_name(node), 1);
    EXPECT_TRUE(client) << client.error().text;
    return std::move(*client);
  }
  // A failed dial is recorded as a test failure and gives connection 0, so the caller still runs
  // on.
  std::uint64_t dial(BrainClient& b) {
    auto dialed = b.request_net_dial(base::Json{{"node_id", mesh_.node_id(FakeMesh::A)}}, 1);
    EXPECT_TRUE(dialed);
    return dialed ? dialed->conn_id : 0;
  }
  // Opening the stream truncates the file, so each call replaces the whole access list.
  static void write_access(std::string_view text) {
    fs::create_directories(store::trust_dir());
    std::ofstream(store::access_path()) << text;
  }
  // The records `from` sent on a stream, decoded.
  std::vector<net::XferRecord> records_sent(FakeMesh::Node from, std::uint64_t stream) {
    // The buffer starts empty, so `stream` must be the id as `from` numbers it and the text is
    // decoded from its first line.
    net::NdjsonBuffer buffer;
    return net::parse_ndjson_lines<net::XferRecord>(buffer, mesh_.sent_by(from, stream));
  }
  // Serves the first stream B opens at A, with recorded progress.
  base::IoResult<XferOutcome> serve_first(BrainClient& a, Recorder& sent, Recorder& received,
                                          std::size_t known = 0) {
    // `known` is the number of streams that earlier rounds already served. Tests that loop over
    // cases raise it by one per stream, so that the wait picks the new stream and not an old one.
    const auto stream = mesh_.wait_for_stream(FakeMesh::A, known);
    EXPECT_NE(stream, 0u);
    // Kept for the checks after the call: the two ends number the same stream differently, and
    // what A sent is looked up under A's number.
    stream_at_a_ = stream;
    return serve_stream(a, stream, "tavo", mesh_.node_id(FakeMesh::B), 0, root_, sent.sink(),
                        received.sink());
  }

  FakeMesh mesh_;
  fs::path dir_;
  fs::path root_;
  std::uint64_t stream_at_a_ = 0;
};

TEST_F(Transfer, FetchLandsByteIdenticalWithProgressOnBothEnds) {
  const auto bytes = payload();
  write_file(root_ / "notes" / "plan.md", bytes);
  auto a = brain(FakeMesh::A);
  auto b = brain(FakeMesh::B);
  const auto conn = dial(b);
  Recorder fetched, served, unused;

  base::IoResult<std::uint64_t> got = 0;
  // fetch does not return before the server has answered, so it needs its own thread. `got` is
  // written there and must not be read before the join.
  std::thread fetcher([&] {
    got = fetch(b, conn, "tavo", "notes/plan.md", dir_ / "fetched" / "plan.md", "xfer1", 2,
                fetched.sink());
  });
  const auto outcome = serve_first(a, served, unused);
  fetcher.join();

  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(*outcome, XferOutcome(outcome::Sent{150000}));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, 150000u);
  EXPECT_EQ(read_file(dir_ / "fetched" / "plan.md"), bytes);
  EXPECT_FALSE(fs::exists(dir_ / "fetched" / "plan.md.xfer1.part"));
  // The fetcher learns the total from the closing record, so its active steps carry 0 as the total
  // and the last step alone has 150000.
  EXPECT_EQ(fetched.steps(), (std::vector<Step>{{"active", 65536, 0},
                                                {"active", 131072, 0},
                                                {"active", 150000, 0},
                                                {"done", 150000, 150000}}));
  // The serving side knows the file size before it sends, which gives it the total throughout and
  // one more step, at 0 bytes.
  EXPECT_EQ(served.steps(), (std::vector<Step>{{"active", 0, 150000},
                                               {"active", 65536, 150000},
                                               {"active", 131072, 150000},
                                               {"active", 150000, 150000},
                                               {"done", 150000, 150000}}));
  EXPECT_EQ(served.ids().front(), "xfer1 notes/plan.md");
  EXPECT_EQ(fetched.ids().front(), "xfer1 notes/plan.md");
  // A fetch must report through the sending sink alone; the receiving one stays silent.
  EXPECT_TRUE(unused.steps().empty());

  const auto answer = records_sent(FakeMesh::A, stream_at_a_);
  // Three chunks and the closing record.
  ASSERT_EQ(answer.size(), 4u);
  std::uint64_t expected_offset = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& chunk = std::get<net::xfer::Chunk>(answer[i]);
    EXPECT_EQ(chunk.offset, expected_offset);
    // The offsets run 0, 65536, 131072, and the last chunk's 18928 bytes end at 150000.
    expected_offset += i < 2 ? 65536 : 18928;
    EXPECT_EQ(base::decode_b64(chunk.data_b64)->size(), i < 2 ? 65536u : 18928u);
  }
  EXPECT_EQ(answer[3], net::XferRecord(net::xfer::Done{"xfer1", 150000}));
  // The "done" rode with the last chunk: three sends for three chunks.
  EXPECT_EQ(mesh_.sends_by(FakeMesh::A, stream_at_a_), 3u);
}

TEST_F(Transfer, FetchThroughFolderSinksWritesBothProgressFiles) {
  write_file(root_ / "notes" / "plan.md", payload(1000));
  auto a = brain(FakeMesh::A);
  auto b = brain(FakeMesh::B);
  const auto conn = dial(b);
  base::IoResult<std::uint64_t> got = 0;
  std::thread fetcher([&] {
    // Passing a folder where the other tests pass a sink makes fetch write its progress to a file
    // there. The two ends get separate folders because both use the transfer id "xfer1".
    got = fetch(b, conn, "tavo", "notes/plan.md", dir_ / "fetched" / "plan.md", "xfer1", 2,
                dir_ / "progress-b");
  });
  const auto stream = mesh_.wait_for_stream(FakeMesh::A);
  const auto outcome =
      serve_stream(a, stream, "tavo", mesh_.node_id(FakeMesh::B), 0, root_, dir_ / "progress-a");
  fetcher.join();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(got);
  // The flag is false for the end that sends the file and true for the end that receives it.
  const auto send = store::read_xfer_progress(dir_ / "progress-a", "xfer1", false);
  const auto recv = store::read_xfer_progress(dir_ / "progress-b", "xfer1", true);
  ASSERT_TRUE(send && recv);
  EXPECT_EQ(*send, (store::XferProgress{"xfer1", "notes/plan.md", 1000, 1000, "done"}));
  EXPECT_EQ(*recv, (store::XferProgress{"xfer1", "notes/plan.md", 1000, 1000, "done"}));
}

TEST_F(Transfer, RefusedRequestsEndAsFailedAndTheRequesterSeesTheText) {
  write_file(dir_ / "outside" / "secret", {1, 2, 3});
  // The link itself sits inside the root but leads out of it, so a check of the path's text alone
  // would let "out/secret" through.
  fs::create_directory_symlink(dir_ / "outside", root_ / "out");
  // The file is written for the sake of its folder: "fifo-dir" is a directory, and asking for it
  // must fail as not being a regular file.
  write_file(root_ / "fifo-dir" / "x", {});
  struct Case {
    std::string path;
    std::string text;
    // What the requester shows, when it is not the serving side's text as it stands.
    std::string shown = {};
  };
  const std::vector<Case> cases = {
      {"../effects.log", "refused path ../effects.log: must be root-relative"},
      {"/etc/passwd", "refused path /etc/passwd: must be root-relative"},
      {"", "refused empty path"},
      {"nope.txt", "open nope.txt: No such file or directory"},
      {"out/secret", "open out/secret: path leaves the serve root"},
      {"fifo-dir", "open fifo-dir: not a regular file"},
      // The serving side's words are a peer's: they cannot end the requester's line or turn it.
      {"txt.\xe2\x80\xae"
       "exe",
       "open txt.\xe2\x80\xae"
       "exe: No such file or directory",
       "fetch refused: open txt.\\u{202e}exe: No such file or directory"},
  };
  auto a = brain(FakeMesh::A);
  auto b = brain(FakeMesh::B);
  const auto conn = dial(b);
  std::size_t known = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder fetched, served, received;
    base::IoResult<std::uint64_t> got = 0;
    std::thread fetcher([&] {
      got = fetch(b, conn, "tavo", c.path, dir_ / "stolen.txt", "xfer2", 4, fetched.sink());
    });
    // All cases share one connection, and each opens one more stream on it, so the count of known
    // streams goes up with every round.
    const auto outcome = serve_first(a, served, received, known++);
    fetcher.join();
    ASSERT_TRUE(outcome) << outcome.error().text;
    // The serving side treats a refusal as a completed call with the outcome Failed, not as an
    // error of serve_stream; the requester gets an error for the same event.
    EXPECT_EQ(*outcome, XferOutcome(outcome::Failed{c.text})) << outcome_text(*outcome);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, base::IoErrorKind::other);
    EXPECT_EQ(got.error().text, c.shown.empty() ? "fetch refused: " + c.text : c.shown);
    // The requester reports a single "error" step at 0 bytes. The server never got a file open, so
    // it reports no step at all.
    EXPECT_EQ(fetched.steps(), (std::vector<Step>{{"error", 0, 0}}));
    EXPECT_TRUE(served.steps().empty());
    EXPECT_FALSE(fs::exists(dir_ / "stolen.txt"));
  }
  EXPECT_EQ(read_file(dir_ / "outside" / "secret"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(Transfer, PushSurvivesTheReceiversRestartAndLandsOnce) {
  const auto bytes = payload();
  write_file(dir_ / "local.bin", bytes);
  auto b = brain(FakeMesh::B);
  const auto conn = dial(b);
  Recorder pushed, sent, received;
  base::IoResult<std::uint64_t> got = 0;
  std::thread pusher([&] {
    got = push(b, conn, "tavo", dir_ / "local.bin", "in/drop.bin", "xferR", 2, pushed.sink());
  });
  const auto stream = mesh_.wait_for_stream(FakeMesh::A);
  ASSERT_NE(stream, 0u);
  // The temporary file sits beside the destination and is named after it, the transfer id and
  // ".part". The first life and the engine must agree on this name for the restart to find it.
  const fs::path temp = root_ / "in" / "drop.bin.xferR.part";
  {
    // The first life reads as far as the first chunk, writes it into the temporary file under
    // the engine's name, and dies.
    auto life1 = brain(FakeMesh::A);
    // Subscribing from 0 delivers the stream from its start, so the push record comes before the
    // chunks.
    ASSERT_TRUE(life1.request_net_stream_subscribe(stream, 0));
    net::NdjsonBuffer buffer;
    bool crashed = false;
    while (!crashed) {
      auto event = life1.next_event();
      ASSERT_TRUE(event) << event.error().text;
      const auto* data = std::get_if<brain_event::NetStreamData>(&*event);
      // Events of other kinds or of other streams are passed over.
      if (data == nullptr || data->stream_id != stream) continue;
      // The buffer lives outside the loop because a line may be split between two events; the part
      // that has arrived waits there for its rest.
      for (const auto& record : net::parse_ndjson_lines<net::XferRecord>(buffer, data->data)) {
        if (const auto* p = std::get_if<net::xfer::Push>(&record)) {
          EXPECT_EQ(p->path, "in/drop.bin");
          EXPECT_EQ(p->total, 150000u);
        } else if (const auto* chunk = std::get_if<net::xfer::Chunk>(&record)) {
          auto state =
              begin_receive(chunk->xfer_id, "in/drop.bin", root_ / "in" / "drop.bin", 150000);
          ASSERT_TRUE(state);
          // Writing without a finishing step leaves the data under the temporary name, which is
          // the state a crash in the middle of a transfer leaves behind.
          ASSERT_TRUE(write_chunk_at(*state, chunk->offset, *base::decode_b64(chunk->data_b64)));
          // The break below leaves the inner loop alone; this flag ends the outer one. The client
          // is then destroyed at the end of the block, so the second life starts on a fresh
          // connection.
          crashed = true;
          break;
        }
      }
    }
  }
  ASSERT_TRUE(fs::exists(temp));
  // Exactly one chunk was written, and the destination must not exist before the whole push has
  // arrived.
  EXPECT_EQ(fs::file_size(temp), 65536u);
  EXPECT_FALSE(fs::exists(root_ / "in" / "drop.bin"));

  auto life2 = brain(FakeMesh::A);
  // The second life takes the stream from 0 again and meets the first chunk a second time.
  // Rewriting it at the same offset over the leftover file changes nothing, so the result is still
  // identical to the source.
  const auto outcome = serve_stream(life2, stream, "tavo", mesh_.node_id(FakeMesh::B), 0, root_,
                                    sent.sink(), received.sink());
  pusher.join();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(*outcome, XferOutcome(outcome::Received{150000}));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, 150000u);
  EXPECT_EQ(read_file(root_ / "in" / "drop.bin"), bytes);
  EXPECT_FALSE(fs::exists(temp));
  // The steps start at 0 and not at 65536: progress is counted afresh and not taken over from the
  // temporary file.
  EXPECT_EQ(received.steps(), (std::vector<Step>{{"active", 0, 150000},
                                                 {"active", 65536, 150000},
                                                 {"active", 131072, 150000},
                                                 {"active", 150000, 150000},
                                                 {"done", 150000, 150000}}));
  // The pusher's steps show no repeated chunk, so the restart at the other end did not make it
  // send anything twice.
  EXPECT_EQ(pushed.steps(), (std::vector<Step>{{"active", 0, 150000},
                                               {"active", 65536, 150000},
                                               {"active", 131072, 150000},
                                               {"active", 150000, 150000},
                                               {"done", 150000, 150000}}));
  // One echo, sent with finish.
  const auto echo = records_sent(FakeMesh::A, stream);
  EXPECT_EQ(echo, (std::vector<net::XferRecord>{net::xfer::Done{"xferR", 150000}}));
}

TEST_F(Transfer, AnEmptyFileIsPushedWithoutChunks) {
  write_file(dir_ / "empty.bin", {});
  auto a = brain(FakeMesh::A);
  auto b = brain(FakeMesh::B);
  const auto conn = dial(b);
  Recorder pushed, sent, received;
  // Starts at 1 so that the 0 expected below can come from push alone.
  base::IoResult<std::uint64_t> got = 1;
  std::thread pusher([&] {
    got = push(b, conn, "tavo", dir_ / "empty.bin", "in/empty.bin", "e", 2, pushed.sink());
  });
  const auto outcome = serve_first(a, sent, received);
  pusher.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, XferOutcome(outcome::Received{0}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_TRUE(fs::exists(root_ / "in" / "empty.bin"));
  EXPECT_EQ(fs::file_size(root_ / "in" / "empty.bin"), 0u);
  EXPECT_EQ(pushed.steps(), (std::vector<Step>{{"active", 0, 0}, {"done", 0, 0}}));
  // The fake numbers B's streams from 101: the first one is 101 at B.
  EXPECT_EQ(records_sent(FakeMesh::B, 101),
            (std::vector<net::XferRecord>{net::xfer::Push{"in/empty.bin", 0, "e", "tavo"},
                                          net::xfer::Done{"e", 0}}));
  // With no chunk to ride with, the "done" goes alone.
  EXPECT_EQ(mesh_.sends_by(FakeMesh::B, 101), 2u);
}

TEST_F(Transfer, TheGateRefusesPeersTheAccessListLeavesOutAndFailsClosed) {
  write_file(root_ / "notes" / "plan.md", payload(10));
  // The placeholders PEER and PEERUPPER in `access` are replaced for each case, since the peer's
  // id is known only at run time.
  struct Case {
    const char* name;
    std::string access;  // empty: no access list
    bool own_node;       // the peer id is this node's own stored id
    bool admitted;
  };
  const std::string other = std::string(64, 'c');
  // A missing list and a list without an entry for the endpoint admit the peer. Once an entry
  // names the endpoint, the peer has to be in the first such entry, and a list that cannot be
  // understood admits nobody but the node itself.
  const std::vector<Case> cases = {
      {"no access list", "", false, true},
      {"entries for other endpoints only", R"({"entries":[{"endpoint":"other","nodes":[]}]})",
       false, true},
      {"an entry listing the peer", R"({"entries":[{"endpoint":"tavo","nodes":["PEER"]}]})", false,
       true},
      {"an entry listing only another node",
       R"({"entries":[{"endpoint":"tavo","nodes":[")" + other + R"("]}]})", false, false},
      {"the first entry for the endpoint decides",
       R"({"entries":[{"endpoint":"tavo","nodes":[]},{"endpoint":"tavo","nodes":["PEER"]}]})",
       false, false},
      {"node ids compare case-sensitively",
       R"({"entries":[{"endpoint":"tavo","nodes":["PEERUPPER"]}]})", false, false},
      {"an unparsable list refuses everyone", "{not json", false, false},
      {"a list of the wrong shape refuses everyone", R"({"entries":{}})", false, false},
      {"a duplicated key refuses everyone", R"({"entries":[],"entries":[]})", false, false},
      {"the node's own id passes even a refusing list",
       R"({"entries":[{"endpoint":"tavo","nodes":[")" + other + R"("]}]})", true, true},
  };
  // The key comes first, because local_node_identity fails without the key file, as the last two
  // lines of this test show.
  ASSERT_TRUE(store::node_key());
  const auto own = local_node_identity();
  ASSERT_TRUE(own);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string peer = c.own_node ? *own : mesh_.node_id(FakeMesh::B);
    std::string access = c.access;
    // PEERUPPER has to be replaced before PEER, which is its prefix: the other order would turn it
    // into the peer's id followed by "UPPER".
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"PEERUPPER", std::string(64, 'B')}, {"PEER", peer}}) {
      // The search starts from the front after each replacement, so the loop ends only because no
      // replacement text contains its own placeholder.
      for (auto at = access.find(from); at != std::string::npos; at = access.find(from)) {
        access.replace(at, from.size(), to);
      }
    }
    // Removing the folder keeps the previous case's list from deciding this one. With an empty
    // `access` nothing is written back, which is the case without a list.
    fs::remove_all(store::trust_dir());
    if (!c.access.empty()) write_access(access);
    EXPECT_EQ(serve_gate("tavo", peer), c.admitted ? Gate::admit : Gate::refuse);
  }
  fs::remove(store::node_key_path());
  EXPECT_FALSE(local_node_identity());
}

TEST_F(Transfer, ARefusedPeerGetsOnlyTheFinishAndNothingIsWritten) {
  write_file(root_ / "notes" / "plan.md", payload(10));
  write_file(dir_ / "local.bin", payload(10));
  auto a = brain(FakeMesh::A);
  auto b = brain(FakeMesh::B);
  const auto conn = dial(b);
  std::size_t known = 0;
  // The first list is valid but leaves B out, the second cannot be parsed; both must look the same
  // to the peer.
  for (const char* access : {R"({"entries":[{"endpoint":"tavo","nodes":["x"]}]})", "garbage"}) {
    SCOPED_TRACE(access);
    write_access(access);
    Recorder mine, sent, received;
    base::IoResult<std::uint64_t> fetched = 0;
    std::thread fetcher([&] {
      fetched = fetch(b, conn, "tavo", "notes/plan.md", dir_ / "got.md", "f", 2, mine.sink());
    });
    // Each list serves two streams, the fetch and then the push, so the count runs 0, 1 for the
    // first and 2, 3 for the second.
    auto outcome = serve_first(a, sent, received, known++);
    fetcher.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, XferOutcome(outcome::Refused{}));
    ASSERT_FALSE(fetched);
    // The refused fetcher gets no reason: it sees a stream that ended early and reports that.
    EXPECT_EQ(fetched.error().kind, base::IoErrorKind::unexpected_eof);
    EXPECT_EQ(fetched.error().text, "stream ended before Done");
    EXPECT_TRUE(records_sent(FakeMesh::A, stream_at_a_).empty());

    base::IoResult<std::uint64_t> pushed = 0;
    std::thread pusher([&] {
      pushed = push(b, conn, "tavo", dir_ / "local.bin", "in/drop.bin", "p", 3, mine.sink());
    });
    outcome = serve_first(a, sent, received, known++);
    pusher.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, XferOutcome(outcome::Refused{}));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().text, "stream ended before the commit echo");
    EXPECT_TRUE(sent.steps().empty());
    EXPECT_TRUE(received.steps().empty());
    // The push named "in/drop.bin", so a folder "in" would mean that the server had acted on the
    // push despite the refusal.
    EXPECT_FALSE(fs::exists(root_ / "in"));
  }
}

// A peer that speaks the records by hand, for orders that fetch and push never produce.
class RawPeer {
 public:
  // Takes over a brain connection of its own but uses a connection id dialed by another client of
  // the same node. Subscribing right after the open, from 0, lets answer() start at the server's
  // first record.
  RawPeer(BrainClient brain, std::uint64_t conn) : brain_(std::move(brain)) {
    auto opened = brain_.request_net_stream_open(conn, 9);
    EXPECT_TRUE(opened);
    stream_ = opened->stream_id;
    EXPECT_TRUE(brain_.request_net_stream_subscribe(stream_, 0));
  }
  void send(const std::vector<net::XferRecord>& records, bool finish = false) {
    // The records are joined into one text and go out in a single send, so the server may find
    // them all in one event.
    std::string text;
    for (const auto& r : records) text += net::encode_ndjson_line(r);
    send_text(text, finish);
  }
  void send_text(const std::string& text, bool finish = false) {
    // A failed ASSERT returns from this helper alone; the test records the failure and goes on.
    ASSERT_TRUE(brain_.request_net_stream_send(stream_, text, std::nullopt, finish));
  }
  void finish() { ASSERT_TRUE(send_finish(brain_, stream_)); }
  // Everything the server answered, up to its finish.
  std::vector<net::XferRecord> answer() {
    // One buffer serves all events, since a record may arrive in pieces.
    net::NdjsonBuffer buffer;
    std::vector<net::XferRecord> records;
    for (;;) {
      auto event = brain_.next_event();
      // A failed read also ends the loop, so a lost connection gives the records so far, just as a
      // finish does. If neither comes, the call waits, so it must not be made where the server
      // leaves the stream open.
      if (!event) return records;
      if (std::holds_alternative<brain_event::NetStreamEof>(*event)) return records;
      if (const auto* data = std::get_if<brain_event::NetStreamData>(&*event)) {
        for (auto& r : net::parse_ndjson_lines<net::XferRecord>(buffer, data->data)) {
          records.push_back(std::move(r));
        }
      }
    }
  }

 private:
  BrainClient brain_;
  std::uint64_t stream_ = 0;
};

// `bytes` is taken as raw data and encoded here. A literal passed in ends at its first zero byte,
// so contents with zeros need an explicit length.
net::XferRecord chunk(std::string id, std::uint64_t offset, std::string_view bytes) {
  return net::xfer::Chunk{std::move(id), offset, base::encode_b64(bytes)};
}

TEST_F(Transfer, StreamOrdersTheServerMeetsFromAPeer) {
  write_file(root_ / "notes" / "plan.md", {1, 2, 3});
  using net::xfer::Done;
  using net::xfer::Err;
  using net::xfer::Fetch;
  using net::xfer::Push;
  struct Case {
    const char* name;
    std::vector<std::vector<net::XferRecord>> sends;  // each one "net-stream-send"
    bool finish;
    XferOutcome outcome;
    std::vector<net::XferRecord> answer;
    std::vector<std::pair<std::string, std::string>> files;  // under the root afterwards
  };
  // In the first case "zz" comes before the push and "no" belongs to "q", so both are dropped, and
  // Done{"q", 3} does not end the transfer. What remains is "abc" for "p", which lands as 3 bytes
  // and is echoed with Done{"p", 3}.
  const std::vector<Case> cases = {
      {"a chunk before any push and records of another transfer are ignored",
       {{chunk("p", 0, "zz"), Push{"in/a", 3, "p", "e"}, chunk("q", 0, "no"), chunk("p", 0, "abc"),
         Done{"q", 3}, Done{"p", 3}}},
       false,
       outcome::Received{3},
       {Done{"p", 3}},
       {{"in/a", "abc"}}},
      {"a fetch is served and ends the call; records after it are not looked at",
       {{Fetch{"notes/plan.md", "f", "e"}, Err{"x", "late"}, Push{"in/d", 1, "p", "e"},
         chunk("p", 0, "d"), Done{"p", 1}}},
       false,
       outcome::Sent{3},
       {chunk("f", 0, "\x01\x02\x03"), Done{"f", 3}},
       {}},
      {"an err from the peer ends the call unanswered",
       {{Err{"whatever", "gave up"}}},
       false,
       outcome::Failed{"gave up"},
       {},
       {}},
      {"a stream that ends before any record", {}, true, outcome::Detached{}, {}, {}},
  };
  auto a = brain(FakeMesh::A);
  auto b_brain = brain(FakeMesh::B);
  const auto conn = dial(b_brain);
  std::size_t known = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without "in", so a file found there afterwards was written by this case.
    fs::remove_all(root_ / "in");
    RawPeer peer(brain(FakeMesh::B), conn);
    // No second thread is needed here: the peer's sends do not wait for an answer, and the records
    // lie ready on the stream when the server starts.
    for (const auto& records : c.sends) peer.send(records);
    if (c.finish) peer.finish();
    Recorder sent, received;
    const auto outcome = serve_first(a, sent, received, known++);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(*outcome, c.outcome) << outcome_text(*outcome);
    // After an Err from the peer the server returns without an answer, and waiting for a finish in
    // answer() could block the test.
    if (!std::holds_alternative<outcome::Failed>(c.outcome)) {
      EXPECT_EQ(peer.answer(), c.answer);
    }
    for (const auto& [name, content] : c.files) {
      EXPECT_EQ(read_file(root_ / name), std::vector<std::uint8_t>(content.begin(), content.end()))
          << name;
    }
  }
}

// A push that cannot land leaves no temporary file and no folder it did not need, never touches
// its destination, ends its progress with "error" and tells the pusher, so that neither disk nor
// pusher waits on it; a leftover of an earlier attempt does not stand in the way of the next.
TEST_F(Transfer, AReceiveThatCannotLandCleansUpAndTellsThePusher) {
  using net::xfer::Done;
  using net::xfer::Err;
  using net::xfer::Fetch;
  using net::xfer::Push;
  using Records = std::vector<net::XferRecord>;
  const std::string kChunk(65'536, 'z');
  // The disk holds 16 KiB, less than the one chunk of 65536 bytes pushed to it. As a local it is
  // unmounted at the end of the test body, before TearDown removes the folder it is mounted on.
  test::TinyDisk disk(root_ / "full");
  struct Case {
    const char* name;
    // Runs after "in" was cleared and before the peer sends, which lets a case plant existing
    // files.
    std::function<void()> before;
    std::vector<net::XferRecord> sends;
    bool finish;
    base::IoResult<XferOutcome> outcome;
    std::optional<Records> answer;                           // none: not even a finish
    std::vector<std::pair<std::string, std::string>> files;  // under the root afterwards
    std::vector<std::string> absent;
    // None means that no step may be reported at all, which is the case for pushes that end before
    // any chunk was accepted.
    std::optional<Step> last_progress;
    bool needs_disk = false;
  };
  // The offset is 1ull << 40, written out in decimal as the server reports it.
  const std::string past = "refused chunk at offset 1099511627776 of 2 bytes: past the total 4";
  // The text names the transfer that already holds the stream, while the Err record that carries
  // it bears the id of the refused request.
  const std::string second_push = "refused: the stream already carries transfer one";
  const std::string fetch_after = "refused: the stream already carries transfer p";
  // Temporary file, folder and progress begin with the first accepted chunk. With "ab" accepted
  // the bad chunk ends in an "error" step at 2 of 4; as the very first chunk it leaves no step and
  // no "in" folder. On the full disk the server's own error holds the full path of the temporary
  // file, while the pusher is told only the path it asked for. In the stale case "abc" overwrites
  // three of ten X's, and without the cut the file would end as "abc" and seven X's.
  const std::vector<Case> cases = {
      {"a chunk past the announced total is refused and nothing is written",
       [&] {
         write_file(root_ / "in" / "a", {'o', 'l', 'd'});
       },
       {Push{"in/a", 4, "p", "e"}, chunk("p", 0, "ab"), chunk("p", 1ull << 40, "cd")},
       false,
       outcome::Failed{past},
       Records{Err{"p", past}},
       {{"in/a", "old"}},
       {"in/a.p.part"},
       Step{"error", 2, 4}},
      {"a chunk past the total before any other makes no folder",
       {},
       {Push{"in/deep/a", 4, "p", "e"}, chunk("p", 1ull << 40, "cd")},
       false,
       outcome::Failed{past},
       Records{Err{"p", past}},
       {},
       {"in"},
       std::nullopt},
      {"a full disk fails the push and gives its space back",
       {},
       {Push{"full/x", 65'536, "p", "e"}, chunk("p", 0, kChunk)},
       false,
       base::io_fail(base::IoErrorKind::other, "write " + (root_ / "full" / "x.p.part").string() +
                                                   ": No space left on device"),
       Records{Err{"p", "serve full/x: No space left on device"}},
       {},
       {"full/x", "full/x.p.part"},
       Step{"error", 0, 65'536},
       true},
      {"so the next small push to that disk lands",
       {},
       {Push{"full/y", 3, "q", "e"}, chunk("q", 0, "abc"), Done{"q", 3}},
       false,
       outcome::Received{3},
       Records{Done{"q", 3}},
       {{"full/y", "abc"}},
       {"full/y.q.part"},
       Step{"done", 3, 3},
       true},
      {"a stale temporary file longer than the push is cut to its total",
       [&] { write_file(root_ / "in" / "s.p.part", std::vector<std::uint8_t>(10, 'X')); },
       {Push{"in/s", 3, "p", "e"}, chunk("p", 0, "abc"), Done{"p", 3}},
       false,
       outcome::Received{3},
       Records{Done{"p", 3}},
       {{"in/s", "abc"}},
       {"in/s.p.part"},
       Step{"done", 3, 3}},
      {"a second push on a stream is refused and ends the first",
       {},
       {Push{"in/b", 2, "one", "e"}, chunk("one", 0, "1"), Push{"in/c", 2, "two", "e"},
        chunk("two", 0, "22"), Done{"two", 2}},
       false,
       outcome::Failed{second_push},
       Records{Err{"two", second_push}},
       {},
       {"in/b", "in/b.one.part", "in/c", "in/c.two.part"},
       Step{"error", 1, 2}},
      {"a fetch after a push is refused; the push had made nothing yet",
       {},
       {Push{"in/d", 1, "p", "e"}, Fetch{"notes/plan.md", "f", "e"}},
       false,
       outcome::Failed{fetch_after},
       Records{Err{"f", fetch_after}},
       {},
       {"in"},
       std::nullopt},
      {"a push whose stream ends in the middle",
       {},
       {Push{"in/e", 4, "p", "e"}, chunk("p", 0, "ab")},
       true,
       outcome::Detached{},
       Records{},
       {},
       {"in/e", "in/e.p.part"},
       Step{"error", 2, 4}},
      {"a pusher that gives up in the middle",
       {},
       {Push{"in/g", 4, "p", "e"}, chunk("p", 0, "ab"), Err{"p", "gave up"}},
       false,
       outcome::Failed{"gave up"},
       std::nullopt,
       {},
       {"in/g", "in/g.p.part"},
       Step{"error", 2, 4}},
  };
  auto a = brain(FakeMesh::A);
  auto b_brain = brain(FakeMesh::B);
  const auto conn = dial(b_brain);
  std::size_t known = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping comes before the peer is created and before `known` is raised, so the stream count
    // still matches for the cases that follow.
    if (c.needs_disk && !disk.mounted()) {
      std::cout << "skipped \"" << c.name << "\": mounting a tmpfs needs root\n";
      continue;
    }
    // "full" is not cleared on purpose: the small push after the full-disk case fits only if the
    // failed one gave its space back.
    fs::remove_all(root_ / "in");
    // Cases without preparation hold an empty std::function, and calling that would throw.
    if (c.before) c.before();
    RawPeer peer(brain(FakeMesh::B), conn);
    peer.send(c.sends);
    if (c.finish) peer.finish();
    Recorder sent, received;
    const auto outcome = serve_first(a, sent, received, known++);
    // This has to stop the test on a mismatch, because the branches below read the value or the
    // error of both sides.
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value())
        << (outcome ? outcome_text(*outcome) : outcome.error().text);
    if (outcome) {
      EXPECT_EQ(*outcome, *c.outcome) << outcome_text(*outcome);
    } else {
      EXPECT_EQ(outcome.error().text, c.outcome.error().text);
    }
    // An empty list still demands a finish without records. A missing one skips the read, since no
    // finish comes to end it.
    if (c.answer) {
      EXPECT_EQ(peer.answer(), *c.answer);
    }
    for (const auto& [name, content] : c.files) {
      EXPECT_EQ(read_file(root_ / name), std::vector<std::uint8_t>(content.begin(), content.end()))
          << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(root_ / name)) << name;
    // The cases here are pushes into the root, so the receiving sink is the one that has to tell
    // how they ended.
    const auto steps = received.steps();
    if (c.last_progress) {
      ASSERT_FALSE(steps.empty());
      EXPECT_EQ(steps.back(), *c.last_progress);
    } else {
      EXPECT_TRUE(steps.empty());
    }
  }
}

TEST_F(Transfer, ChunkDataIsReadAsTheGeneralCodecReadsIt) {
  struct Case {
    const char* name;
    std::string lines;  // after the push of "in/f", 3 bytes, transfer "p"
    base::IoResult<XferOutcome> outcome;
    std::string file;  // "in/f" afterwards, when the push landed
  };
  const std::vector<Case> cases = {
      {"an escape in the data is undone",
       R"({"kind":"chunk","xfer_id":"p","offset":0,"data_b64":"YW\u004aj"})"
       "\n"
       R"({"kind":"done","xfer_id":"p","total":3})"
       "\n",
       outcome::Received{3}, "abc"},
      {"bad data of another transfer is passed by",
       R"({"kind":"chunk","xfer_id":"q","offset":0,"data_b64":"!!!!"})"
       "\n"
       R"({"kind":"chunk","xfer_id":"p","offset":0,"data_b64":"YWJj"})"
       "\n"
       R"({"kind":"done","xfer_id":"p","total":3})"
       "\n",
       outcome::Received{3}, "abc"},
      {"bad data of this transfer fails the call",
       R"({"kind":"chunk","xfer_id":"p","offset":0,"data_b64":"YWJ"})"
       "\n",
       base::io_fail(base::IoErrorKind::invalid_data, "Invalid padding"), ""},
  };
  auto a = brain(FakeMesh::A);
  auto b_brain = brain(FakeMesh::B);
  const auto conn = dial(b_brain);
  std::size_t known = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "in");
    RawPeer peer(brain(FakeMesh::B), conn);
    peer.send({net::xfer::Push{"in/f", 3, "p", "e"}});
    // The lines go out as written, because chunk() and the record encoder would not produce an
    // escaped letter or broken base64.
    peer.send_text(c.lines);
    Recorder sent, received;
    const auto outcome = serve_first(a, sent, received, known++);
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value());
    if (!outcome) {
      EXPECT_EQ(outcome.error().kind, c.outcome.error().kind);
      EXPECT_EQ(outcome.error().text, c.outcome.error().text);
      // A failed call has no outcome and no expected file contents, so the checks below do not
      // apply.
      continue;
    }
    EXPECT_EQ(*outcome, *c.outcome) << outcome_text(*outcome);
    EXPECT_EQ(read_file(root_ / "in" / "f"),
              std::vector<std::uint8_t>(c.file.begin(), c.file.end()));
  }
}

}  // namespace
}  // namespace yav::xfer
