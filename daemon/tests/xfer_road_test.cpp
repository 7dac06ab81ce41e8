// Fetch, push and serve between two real nodes in this process: each a net host on loopback moved
// into a broker, brains on real local sockets, the records over QUIC. What the fake pair of
// brokers cannot show is checked here: the chunk logs of the real net hosts, the peer identity
// the QUIC handshake proves, and a receiver replaced while the stream stays in its net host.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "daemon/tests/node_support.hpp"
#include "net/ndjson.hpp"
#include "net/xfer.hpp"
#include "nethost/net_shared.hpp"
#include "store/perch.hpp"
#include "xfer/tests/progress_recorder.hpp"
#include "xfer/tests/test_files.hpp"
#include "xfer/xfer.hpp"
#include "xfer/xfer_serve.hpp"

namespace yav::daemon {
namespace {

namespace fs = std::filesystem;
namespace outcome = xfer::xfer_outcome;
using base::IoErrorKind;
using base::IoResult;
using testing::Node;
using xfer::XferOutcome;
using xfer::test::read_file;
using xfer::test::Recorder;
using xfer::test::Step;
using xfer::test::write_file;

constexpr std::string_view kEndpoint = "tavo";

// A brain whose every read gives up after the tests' wait bound, so a transfer that goes wrong
// fails its test instead of holding it.
xfer::BrainClient bounded_brain(const Node& node) {
  auto stream = wire::connect_ipc(node.socket);
  if (!stream) throw std::runtime_error("connect: " + stream.error().text);
  timeval bound{};
  bound.tv_sec = nethost::testing::kWaitBound.count();
  if (::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
    throw std::runtime_error("SO_RCVTIMEO");
  }
  auto brain = xfer::BrainClient::over(std::move(*stream), 1);
  if (!brain) throw std::runtime_error("hello: " + brain.error().text);
  return std::move(*brain);
}

// What a node's net host keeps of one stream.
struct Kept {
  bool present = true;       // the stream is still in the table
  std::uint64_t oldest = 0;  // seq of the oldest kept chunk; next_seq when none is kept
  std::uint64_t next_seq = 0;
  bool finished = false;
  std::string bytes;  // the kept chunks, oldest first
};

Kept kept(const Node& node, std::uint64_t stream_id) {
  nethost::StreamLogHandle log;
  {
    auto streams = node.net->shared().streams.lock();
    const auto row = streams->find(stream_id);
    // A stream leaves the table once it finished and nothing of it is kept.
    if (row == streams->end()) return Kept{.present = false, .finished = true};
    log = row->second->log;
  }
  auto locked = log->lock();
  Kept out;
  out.next_seq = locked->next_seq();
  out.finished = locked->finished();
  out.oldest = locked->chunks().empty() ? out.next_seq : locked->chunks().front().seq;
  std::vector<std::uint8_t> buffer;
  for (const auto& chunk : locked->chunks()) {
    const auto bytes = locked->bytes_of(chunk, buffer);
    out.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

// Where `node`'s window of one stream stands, read without a chunk's bytes.
struct Window {
  std::uint64_t oldest = 0;  // seq of the oldest kept chunk; next_seq when none is kept
  std::uint64_t next_seq = 0;
  std::uint64_t kept = 0;
  bool subscribed = false;
};

Window window_at(const Node& node, std::uint64_t stream_id) {
  nethost::StreamLogHandle log;
  {
    auto streams = node.net->shared().streams.lock();
    const auto row = streams->find(stream_id);
    if (row == streams->end()) return {};
    log = row->second->log;
  }
  auto locked = log->lock();
  const std::uint64_t next_seq = locked->next_seq();
  return Window{.oldest = locked->chunks().empty() ? next_seq : locked->chunks().front().seq,
                .next_seq = next_seq,
                .kept = locked->chunks().size(),
                .subscribed = locked->subscriber() != nullptr};
}

// Whether the other side's finish reaches `node` on the stream. It may trail the last record the
// requester read.
bool finishes(const Node& node, std::uint64_t stream_id) {
  return nethost::testing::eventually([&] { return kept(node, stream_id).finished; });
}

// The stream `node` opened last.
std::uint64_t last_stream_at(const Node& node) {
  return node.net->shared().next_stream_id.load() - 1;
}

// Whether `node` lets the stream go: once its own side has answered, it reads no more of it.
bool released(const Node& node, std::uint64_t stream_id) {
  return nethost::testing::eventually([&] { return !kept(node, stream_id).present; });
}

// Every record that arrived at `node` on the stream, which must have kept all of its chunks.
std::vector<net::XferRecord> records_at(const Node& node, std::uint64_t stream_id) {
  const Kept k = kept(node, stream_id);
  EXPECT_EQ(k.oldest, 0u) << "the log dropped chunks";
  net::NdjsonBuffer buffer;
  return net::parse_ndjson_lines<net::XferRecord>(buffer, k.bytes);
}

// The progress of the side that reads the file (and of the one that receives a push):
// ("active", 0, n), ("active", end, n) per chunk, ("done", n, n).
std::vector<Step> whole_file_steps(std::uint64_t n, const std::vector<std::uint64_t>& chunk_ends) {
  std::vector<Step> steps{{"active", 0, n}};
  for (const auto end : chunk_ends) steps.push_back({"active", end, n});
  steps.push_back({"done", n, n});
  return steps;
}

// Every entry beneath `folder` but the top-level names in `except`, with a file's bytes or a
// link's target: two snapshots are equal when nothing was written there.
std::map<std::string, std::string> snapshot(const fs::path& folder,
                                            const std::set<std::string>& except = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), folder).string();
    if (it.depth() == 0 && except.contains(name)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      const auto bytes = read_file(it->path());
      out[name] = std::string(bytes.begin(), bytes.end());
    } else {
      out[name] = "folder";
    }
  }
  return out;
}

// A receiving brain that stops dead the moment its progress reaches a given step: the serving
// call unwinds from inside the transfer engine, as a crash would leave it. A report's byte count
// is what the transfer's writer thread has put in the file, which on a loaded machine can lag the
// chunks received until the very end; a death counted in chunks received instead comes once the
// state has been reported as often as the chunks up to the step's byte count take (one report a
// chunk, after the first report).
// A death counted in chunks at the net host comes once the receiving node's log of the stream has
// taken in as many chunks as the step's byte count (`arrived` tells how many it has): what the
// window holds is counted in chunks, whose sizes follow the timing of the reads.
struct ReceiverDied {};
enum class DeathCount { bytes_in_the_file, chunks_received, chunks_at_the_net_host };

xfer::ProgressSink dying_at(
    Recorder& recorder, Step death, DeathCount count,
    xfer::ProgressSink also = [](const store::XferProgress&) {},
    std::function<std::uint64_t()> arrived = [] { return std::uint64_t{0}; }) {
  return [keep = recorder.sink(), also = std::move(also), arrived = std::move(arrived), death,
          count, reports = std::uint64_t{0}](const store::XferProgress& p) mutable {
    also(p);
    keep(p);
    if (p.state != death.state || p.bytes_total != death.total) return;
    if (count == DeathCount::chunks_at_the_net_host) {
      if (arrived() >= death.done) throw ReceiverDied{};
      return;
    }
    const std::uint64_t chunks_in = reports++;
    const bool received_enough =
        count == DeathCount::chunks_received && chunks_in * net::kMaxChunkBytes >= death.done;
    if (received_enough || p.bytes_done >= death.done) throw ReceiverDied{};
  };
}

// One transfer from B to A as both sides saw it.
struct Exchange {
  IoResult<std::uint64_t> requested = 0;  // what B's fetch or push gave
  IoResult<XferOutcome> served = base::io_fail(IoErrorKind::other, "not served");
  std::vector<Step> requester, sent, received;  // progress of B, and of A's two sinks
  std::vector<std::string> ids;                 // "<xfer_id> <path>" of every record of all three
  std::uint64_t at_a = 0, at_b = 0;             // the stream's id at either node
};

using Request = std::function<IoResult<std::uint64_t>(xfer::BrainClient&, std::uint64_t op_id,
                                                      const xfer::ProgressSink&)>;

class Road : public ::testing::Test {
 protected:
  virtual nethost::NetHostConfig config_of_a() { return nethost::testing::loopback_config(); }
  virtual nethost::NetHostConfig config_of_b() { return nethost::testing::loopback_config(); }

  void SetUp() override {
    // These tests write the access list of the state root: never the user's own.
    if (std::getenv("YAV_HOME") == nullptr) GTEST_SKIP() << "needs YAV_HOME; run through ctest";
    fs::remove_all(store::trust_dir());
    dir_ = xfer::test::make_temp_dir("yav-xfer-road");
    ASSERT_FALSE(dir_.empty());
    root_ = dir_ / "root";
    local_ = dir_ / "b";
    fs::create_directories(root_);
    fs::create_directories(local_);
    a_ = testing::start_node("a", config_of_a());
    b_ = testing::start_node("b", config_of_b());
    ASSERT_TRUE(a_.broker && b_.broker);
    auto dialer = bounded_brain(b_);
    auto dialed = dialer.request_net_dial(a_.addr, next_op_++);
    ASSERT_TRUE(dialed) << dialed.error().text;
    conn_ = dialed->conn_id;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    fs::remove_all(dir_);
    fs::remove_all(store::trust_dir());
  }

  // The first stream at A that no earlier call gave, once it has appeared.
  wire::NetStreamInfo new_stream_at_a() {
    wire::NetStreamInfo found;
    const bool appeared = nethost::testing::eventually([&] {
      for (const auto& info : a_.net->list_streams()) {
        if (std::find(seen_.begin(), seen_.end(), info.stream_id) == seen_.end()) {
          found = info;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(appeared) << "no new stream at A";
    if (appeared) seen_.push_back(found.stream_id);
    return found;
  }

  // Runs `request` with a brain of B on a thread of its own while a brain of A serves the stream
  // it opens from seq 0, and gives what both sides said.
  Exchange run(const Request& request) {
    Recorder requester, sent, received;
    Exchange out;
    std::thread thread([&, brain = bounded_brain(b_), op = next_op_++]() mutable {
      out.requested = request(brain, op, requester.sink());
    });
    const auto stream = new_stream_at_a();
    out.at_a = stream.stream_id;
    // The peer the gate checks is the one the QUIC handshake proved.
    EXPECT_EQ(stream.remote_id_hex, b_.node_id);
    if (stream.stream_id != 0) {
      auto server = bounded_brain(a_);
      out.served = serve_stream(server, stream.stream_id, kEndpoint, stream.remote_id_hex, 0, root_,
                                sent.sink(), received.sink());
    }
    thread.join();
    out.requester = requester.steps();
    out.sent = sent.steps();
    out.received = received.steps();
    for (auto* r : {&requester, &sent, &received}) {
      for (auto& id : r->ids()) out.ids.push_back(std::move(id));
    }
    out.at_b = last_stream_at(b_);
    return out;
  }

  Exchange fetch_run(std::string path, fs::path destination, std::string xfer_id) {
    return run(
        [=, this](xfer::BrainClient& brain, std::uint64_t op, const xfer::ProgressSink& progress) {
          return fetch(brain, conn_, kEndpoint, path, destination, xfer_id, op, progress);
        });
  }
  Exchange push_run(fs::path source, std::string path, std::string xfer_id) {
    return run(
        [=, this](xfer::BrainClient& brain, std::uint64_t op, const xfer::ProgressSink& progress) {
          return push(brain, conn_, kEndpoint, source, path, xfer_id, op, progress);
        });
  }

  static void write_access(const std::string& text) {
    fs::create_directories(store::trust_dir());
    std::ofstream(store::access_path()) << text;
  }

  Node a_, b_;
  std::uint64_t conn_ = 0;
  std::uint64_t next_op_ = 1;  // B's journal: every operation that changes the network takes one
  std::vector<std::uint64_t> seen_;
  fs::path dir_;
  fs::path root_;   // A's serve root
  fs::path local_;  // B's own files
};

TEST_F(Road, FetchAndPushReportEveryStepOnBothEnds) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::uint64_t> chunk_ends;
  };
  const std::vector<Case> cases = {
      {"a small file", 10, {10}},
      {"an empty file, carried by no chunk", 0, {}},
      {"exactly one whole chunk", 65'536, {65'536}},
      {"one byte past a whole chunk", 65'537, {65'536, 65'537}},
      {"the scenarios' file", 150'000, {65'536, 131'072, 150'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.size;
    const std::string name = "file-" + std::to_string(n);
    const auto bytes = xfer::test::pattern(c.size, static_cast<std::uint8_t>(n % 7));
    const auto whole = whole_file_steps(n, c.chunk_ends);

    write_file(root_ / "notes" / name, bytes);
    const auto destination = local_ / "fetched" / name;
    const Exchange fetched = fetch_run("notes/" + name, destination, "f" + name);
    ASSERT_TRUE(fetched.served) << fetched.served.error().text;
    EXPECT_EQ(*fetched.served, XferOutcome(outcome::Sent{n}))
        << xfer::outcome_text(*fetched.served);
    ASSERT_TRUE(fetched.requested) << fetched.requested.error().text;
    EXPECT_EQ(*fetched.requested, n);
    EXPECT_EQ(read_file(destination), bytes);
    EXPECT_FALSE(fs::exists(local_ / "fetched" / (name + ".f" + name + ".part")));
    // The fetching side learns the size only with "done".
    std::vector<Step> fetching;
    for (const auto end : c.chunk_ends) fetching.push_back({"active", end, 0});
    fetching.push_back({"done", n, n});
    EXPECT_EQ(fetched.requester, fetching);
    EXPECT_EQ(fetched.sent, whole);
    EXPECT_TRUE(fetched.received.empty());
    EXPECT_EQ(fetched.ids,
              std::vector<std::string>(fetched.ids.size(), "f" + name + " notes/" + name));
    EXPECT_TRUE(released(a_, fetched.at_a));
    // The fetcher is done with the stream once it committed: B keeps nothing of it either.
    EXPECT_TRUE(released(b_, fetched.at_b));

    const auto source = local_ / name;
    write_file(source, bytes);
    const Exchange pushed = push_run(source, "in/" + name, "p" + name);
    ASSERT_TRUE(pushed.served) << pushed.served.error().text;
    EXPECT_EQ(*pushed.served, XferOutcome(outcome::Received{n}))
        << xfer::outcome_text(*pushed.served);
    ASSERT_TRUE(pushed.requested) << pushed.requested.error().text;
    EXPECT_EQ(*pushed.requested, n);
    EXPECT_EQ(read_file(root_ / "in" / name), bytes);
    EXPECT_FALSE(fs::exists(root_ / "in" / (name + ".p" + name + ".part")));
    EXPECT_EQ(pushed.requester, whole);
    EXPECT_EQ(pushed.received, whole);
    EXPECT_TRUE(pushed.sent.empty());
    EXPECT_EQ(pushed.ids, std::vector<std::string>(pushed.ids.size(), "p" + name + " in/" + name));
    // Once A's side has answered, A reads no more of the stream and keeps nothing of it.
    EXPECT_TRUE(released(a_, pushed.at_a));
    EXPECT_EQ(records_at(b_, pushed.at_b),
              (std::vector<net::XferRecord>{net::xfer::Done{"p" + name, n}}));
  }
}

// A fetch that landed leaves nothing at the fetching node: no row and no place in its spill,
// which would otherwise hold the whole answer for a replay that nobody will ask for.
TEST_F(Road, AFetchThatLandedGivesItsStreamBackAtOnce) {
  constexpr std::uint64_t kTotal = 4ull << 20;
  const auto bytes = xfer::test::pattern(kTotal);
  write_file(root_ / "notes" / "big.bin", bytes);
  const auto* spill = b_.net->shared().memory->spill();
  ASSERT_NE(spill, nullptr);
  const Exchange fetched = fetch_run("notes/big.bin", local_ / "big.bin", "fbig");
  ASSERT_TRUE(fetched.requested) << fetched.requested.error().text;
  EXPECT_EQ(*fetched.requested, kTotal);
  EXPECT_EQ(read_file(local_ / "big.bin"), bytes);
  EXPECT_TRUE(nethost::testing::eventually([&] {
    return !kept(b_, fetched.at_b).present && spill->slots_used() == 0 &&
           spill->batches_pending() == 0;
  })) << "B still keeps the stream: present "
      << kept(b_, fetched.at_b).present << ", " << spill->slots_used()
      << " places of its spill used";
}

// A disk that fills in the middle of a push: the receiver gives its space back and tells the
// pusher, and both sides' progress ends with an error.
TEST_F(Road, APushThatFillsTheDiskEndsOnBothSidesWithAnError) {
  xfer::test::TinyDisk disk(root_ / "in");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  constexpr std::uint64_t kTotal = 150'000;
  const auto source = local_ / "big.bin";
  write_file(source, xfer::test::pattern(kTotal));
  const Exchange pushed = push_run(source, "in/big.bin", "xferF");
  ASSERT_FALSE(pushed.served);
  EXPECT_EQ(pushed.served.error().text, "write " + (root_ / "in" / "big.bin.xferF.part").string() +
                                            ": No space left on device");
  ASSERT_FALSE(pushed.requested);
  EXPECT_EQ(pushed.requested.error().text,
            "push refused: serve in/big.bin: No space left on device");
  ASSERT_FALSE(pushed.requester.empty());
  EXPECT_EQ(pushed.requester.back(), (Step{"error", kTotal, kTotal}));
  ASSERT_FALSE(pushed.received.empty());
  EXPECT_EQ(pushed.received.back(), (Step{"error", 0, kTotal}));
  EXPECT_TRUE(fs::is_empty(root_ / "in"));
}

TEST_F(Road, RequestsThatLeaveTheRootAreRefusedAndWriteNothingOutsideIt) {
  const fs::path outside = dir_ / "outside";
  write_file(outside / "secret", {1, 2, 3});
  write_file(outside / "victim", {4, 5, 6});
  fs::create_directory_symlink(outside, root_ / "out");
  fs::create_symlink(outside / "secret", root_ / "leak");
  // A temporary file's name planted as a link: the receiver must not write through it.
  fs::create_directories(root_ / "in");
  fs::create_symlink(outside / "victim", root_ / "in" / "t.bin.xferL.part");
  const auto untouched = snapshot(dir_, {"root", "b"});

  const auto bytes = xfer::test::pattern(10);
  const auto source = local_ / "ten.bin";
  write_file(source, bytes);
  const std::string absolute = (outside / "abs.bin").string();
  struct Case {
    const char* name;
    bool push;
    std::string path;
    std::string xfer_id;
    std::string refusal;
  };
  const auto refused = [](const std::string& path) {
    return "refused path " + path + ": must be root-relative";
  };
  const std::vector<Case> cases = {
      {"fetch above the root", false, "../effects.log", "x1", refused("../effects.log")},
      {"fetch above the root, Windows syntax", false, "notes\\..\\..\\effects.log", "x2",
       refused("notes\\..\\..\\effects.log")},
      {"fetch of an absolute path", false, (outside / "secret").string(), "x3",
       refused((outside / "secret").string())},
      {"fetch through a folder link out of the root", false, "out/secret", "x4",
       "open out/secret: path leaves the serve root"},
      {"fetch of a file link out of the root", false, "leak", "x5",
       "open leak: path leaves the serve root"},
      {"push above the root", true, "../escape.bin", "x6", refused("../escape.bin")},
      {"push to an absolute path", true, absolute, "x7", refused(absolute)},
      {"push through a folder link out of the root", true, "out/dropped.bin", "x8",
       "open out/dropped.bin: path leaves the serve root"},
      {"push onto a temporary file that is a link", true, "in/t.bin", "xferL",
       "open in/t.bin: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange r = c.push ? push_run(source, c.path, c.xfer_id)
                              : fetch_run(c.path, local_ / "stolen" / c.xfer_id, c.xfer_id);
    ASSERT_TRUE(r.served) << r.served.error().text;
    EXPECT_EQ(*r.served, XferOutcome(outcome::Failed{c.refusal})) << xfer::outcome_text(*r.served);
    ASSERT_FALSE(r.requested);
    EXPECT_EQ(r.requested.error().kind, IoErrorKind::other);
    EXPECT_EQ(r.requested.error().text,
              std::string(c.push ? "push refused: " : "fetch refused: ") + c.refusal);
    // The requester hears one "err", sent with finish.
    EXPECT_EQ(records_at(b_, r.at_b),
              (std::vector<net::XferRecord>{net::xfer::Err{c.xfer_id, c.refusal}}));
    EXPECT_TRUE(finishes(b_, r.at_b));
    EXPECT_EQ(r.requester,
              c.push ? (std::vector<Step>{{"active", 0, 10}, {"active", 10, 10}, {"error", 10, 10}})
                     : (std::vector<Step>{{"error", 0, 0}}));
    EXPECT_TRUE(r.sent.empty());
    EXPECT_TRUE(r.received.empty());
    EXPECT_FALSE(fs::exists(local_ / "stolen" / c.xfer_id));
    EXPECT_EQ(snapshot(dir_, {"root", "b"}), untouched);
  }

  // A push onto a link replaces the link in the root; its target outside stays as it was.
  const Exchange onto_link = push_run(source, "leak", "x9");
  ASSERT_TRUE(onto_link.served) << onto_link.served.error().text;
  EXPECT_EQ(*onto_link.served, XferOutcome(outcome::Received{10}));
  EXPECT_FALSE(fs::is_symlink(root_ / "leak"));
  EXPECT_EQ(read_file(root_ / "leak"), bytes);
  EXPECT_EQ(snapshot(dir_, {"root", "b"}), untouched);
}

TEST_F(Road, TheGateJudgesThePeerByItsHandshakeIdentity) {
  const auto bytes = xfer::test::pattern(10);
  write_file(root_ / "notes" / "plan.md", bytes);
  const auto source = local_ / "ten.bin";
  write_file(source, bytes);
  struct Case {
    const char* name;
    std::string listed;  // the one node the access list admits for the endpoint
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"an entry naming another node", std::string(64, 'c'), false},
      {"an entry naming the peer", b_.node_id, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_access(R"({"entries":[{"endpoint":"tavo","nodes":[")" + c.listed + R"("]}]})");
    const auto before = snapshot(root_);
    const std::string id = "g" + std::to_string(n++);

    const Exchange fetched = fetch_run("notes/plan.md", local_ / ("got-" + id), id + "f");
    ASSERT_TRUE(fetched.served) << fetched.served.error().text;
    const Exchange pushed = push_run(source, "in/" + id, id + "p");
    ASSERT_TRUE(pushed.served) << pushed.served.error().text;
    if (c.admitted) {
      EXPECT_EQ(*fetched.served, XferOutcome(outcome::Sent{10}));
      EXPECT_EQ(*pushed.served, XferOutcome(outcome::Received{10}));
      EXPECT_TRUE(fetched.requested && pushed.requested);
      EXPECT_EQ(read_file(root_ / "in" / id), bytes);
      continue;
    }
    // A refused peer gets nothing but the finish, so it sees the end of the stream.
    EXPECT_EQ(*fetched.served, XferOutcome(outcome::Refused{}));
    EXPECT_EQ(*pushed.served, XferOutcome(outcome::Refused{}));
    for (const Exchange* r : {&fetched, &pushed}) {
      ASSERT_FALSE(r->requested);
      EXPECT_EQ(r->requested.error().kind, IoErrorKind::unexpected_eof);
      EXPECT_TRUE(records_at(b_, r->at_b).empty());
      EXPECT_TRUE(finishes(b_, r->at_b));
      EXPECT_TRUE(r->sent.empty());
      EXPECT_TRUE(r->received.empty());
    }
    EXPECT_EQ(fetched.requested.error().text, "stream ended before Done");
    EXPECT_EQ(pushed.requested.error().text, "stream ended before the commit echo");
    // Both requests failed: each side's progress ends with an error, and the fetch's temporary
    // file is gone with it.
    EXPECT_EQ(fetched.requester, (std::vector<Step>{{"error", 0, 0}}));
    EXPECT_EQ(pushed.requester,
              (std::vector<Step>{{"active", 0, 10}, {"active", 10, 10}, {"error", 10, 10}}));
    EXPECT_FALSE(fs::exists(local_ / ("got-" + id)));
    EXPECT_FALSE(fs::exists(local_ / ("got-" + id + "." + id + "f.part")));
    EXPECT_EQ(snapshot(root_), before);
  }
}

// A large push the receiver refuses at once, at its gate or for its path: the pusher, which reads
// nothing until it has sent the whole file, still hears the refusal in its own words rather than
// a send that failed because the receiver stopped reading.
TEST_F(Road, ALargePushRefusedEarlyEndsWithTheRefusal) {
  constexpr std::uint64_t kTotal = 64ull << 20;
  const auto source = local_ / "large.bin";
  xfer::test::write_file(source, xfer::test::pattern(kTotal));
  struct Case {
    const char* name;
    bool at_gate;
    std::string path;
    xfer::XferOutcome served;
    std::string error;
  };
  const std::string refusal = "refused path ../large.bin: must be root-relative";
  const std::vector<Case> cases = {
      {"refused at the gate", true, "in/large.bin", outcome::Refused{},
       "stream ended before the commit echo"},
      {"refused for its path", false, "../large.bin", outcome::Failed{refusal},
       "push refused: " + refusal},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.at_gate) {
      write_access(R"({"entries":[{"endpoint":"tavo","nodes":[")" + std::string(64, 'c') +
                   R"("]}]})");
    } else {
      fs::remove_all(store::trust_dir());
    }
    const Exchange r = push_run(source, c.path, "big" + std::to_string(n++));
    ASSERT_TRUE(r.served) << r.served.error().text;
    EXPECT_EQ(*r.served, c.served) << xfer::outcome_text(*r.served);
    ASSERT_FALSE(r.requested);
    EXPECT_EQ(r.requested.error().text, c.error);
    ASSERT_FALSE(r.requester.empty());
    EXPECT_EQ(r.requester.back(), (xfer::test::Step{"error", kTotal, kTotal}));
    EXPECT_FALSE(fs::exists(root_ / "in" / "large.bin"));
  }
}

// Every wait of a transfer is bounded by its idle bound: a requester whose server never answers
// and a server whose pusher went quiet give up, in words that say what they waited for.
TEST_F(Road, AWaitWithoutEventsOnItsStreamGivesUpAtTheIdleBound) {
  const xfer::XferSettings quick{.idle_bound = std::chrono::milliseconds(300)};
  const auto source = local_ / "ten.bin";
  xfer::test::write_file(source, xfer::test::pattern(10));
  xfer::test::write_file(root_ / "notes" / "ten.bin", xfer::test::pattern(10));
  enum class Who { pusher, fetcher, server };
  struct Case {
    const char* name;
    Who waits;
    std::string words;  // the error's text, but for the stream's id at its end
  };
  const std::vector<Case> cases = {
      {"a push nobody serves", Who::pusher,
       "timed out after 0.3 s waiting for the commit echo on stream "},
      {"a fetch nobody serves", Who::fetcher,
       "timed out after 0.3 s waiting for the server's answer on stream "},
      {"a serve whose pusher went quiet", Who::server,
       "timed out after 0.3 s waiting for the peer's records on stream "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "idle" + std::to_string(n++);
    auto brain = bounded_brain(b_);
    IoResult<std::uint64_t> stream_id = 0;
    IoResult<std::uint64_t> requested = 0;
    xfer::test::Recorder progress;
    if (c.waits == Who::pusher) {
      requested =
          push(brain, conn_, kEndpoint, source, "in/" + id, id, next_op_++, progress.sink(), quick);
      stream_id = last_stream_at(b_);
    } else if (c.waits == Who::fetcher) {
      requested = fetch(brain, conn_, kEndpoint, "notes/ten.bin", local_ / id, id, next_op_++,
                        progress.sink(), quick);
      stream_id = last_stream_at(b_);
    } else {
      // A pusher that sent its request and one chunk, then nothing more.
      auto opened = brain.request_net_stream_open(conn_, next_op_++);
      ASSERT_TRUE(opened) << opened.error().text;
      ASSERT_TRUE(xfer::send_record(brain, opened->stream_id,
                                    net::xfer::Push{"in/" + id, 20, id, std::string(kEndpoint)},
                                    false));
      ASSERT_TRUE(xfer::send_record(
          brain, opened->stream_id,
          net::xfer::Chunk{id, 0, base::encode_b64(xfer::test::pattern(10))}, false));
      const auto stream = new_stream_at_a();
      auto server = bounded_brain(a_);
      const auto served = serve_stream(server, stream.stream_id, kEndpoint, stream.remote_id_hex, 0,
                                       root_, progress.sink(), progress.sink(), quick);
      ASSERT_FALSE(served);
      stream_id = stream.stream_id;
      requested = std::unexpected(served.error());
    }
    seen_.clear();
    for (const auto& info : a_.net->list_streams()) seen_.push_back(info.stream_id);
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error(),
              (base::IoError{IoErrorKind::timed_out, c.words + std::to_string(*stream_id), 0}));
    ASSERT_FALSE(progress.steps().empty());
    EXPECT_EQ(progress.steps().back().state, "error");
    // Nothing is left half made: the server's temporary file went with its push.
    EXPECT_FALSE(fs::exists(root_ / "in" / (id + "." + id + ".part")));
    EXPECT_FALSE(fs::exists(local_ / (id + "." + id + ".part")));
  }
}

// A stream its opener finishes with no bytes: the serving brain sees only its end, answers with
// the empty finish, and nothing of that finish comes back to it as an error. A stray "error"
// would fail the brain's next request.
TEST_F(Road, AnEmptyFinishedStreamIsServedWithoutAStrayError) {
  struct Case {
    const char* name;
    bool loopback;  // the node's stream to itself, served at its far end
  };
  const std::vector<Case> cases = {{"a peer's stream", false}, {"a loopback stream", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opener = bounded_brain(c.loopback ? a_ : b_);
    const std::uint64_t conn = c.loopback ? a_.net->dial_loopback().conn_id : conn_;
    auto opened = opener.request_net_stream_open(conn, next_op_++);
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_TRUE(
        opener.request_net_stream_send(opened->stream_id, std::string_view(), std::nullopt, true));
    const auto stream = new_stream_at_a();
    if (c.loopback) seen_.push_back(opened->stream_id);  // the near end, which A lists too
    ASSERT_NE(stream.stream_id, 0u);
    ASSERT_TRUE(finishes(a_, stream.stream_id));

    auto server = bounded_brain(a_);
    const auto served = serve_stream(server, stream.stream_id, kEndpoint, stream.remote_id_hex, 0,
                                     root_, xfer::ProgressSink([](const auto&) {}),
                                     xfer::ProgressSink([](const auto&) {}));
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_EQ(*served, xfer::XferOutcome(outcome::Detached{})) << xfer::outcome_text(*served);
    // The broker answers the finishing send before any later command.
    const auto status = server.request_net_status();
    EXPECT_TRUE(status) << status.error().text;
    // Both sides have finished: the row goes.
    EXPECT_TRUE(released(a_, stream.stream_id));
  }
}

// A push of `payload` to "in/drop.bin" whose first receiving brain on A dies the moment its
// progress reaches `death`; `between` runs once it is gone, then a second brain serves the same
// stream from seq 0 with the real chunk log behind it.
struct Restart {
  std::vector<Step> first_life, second_life, pusher;
  IoResult<XferOutcome> second = base::io_fail(IoErrorKind::other, "not served");
  IoResult<std::uint64_t> pushed = 0;
  std::uint64_t at_b = 0;
};

class RestartRoad : public Road {
 protected:
  static constexpr std::uint64_t kTotal = 150'000;

  fs::path destination() const { return root_ / "in" / "drop.bin"; }
  fs::path temp() const { return root_ / "in" / "drop.bin.xferR.part"; }
  fs::path progress_a() const { return dir_ / "progress-a"; }

  Restart push_across_a_death(const std::vector<std::uint8_t>& payload, Step death,
                              const std::function<void()>& between,
                              DeathCount count = DeathCount::bytes_in_the_file) {
    // The rows of one test push one payload: a source of its size is that payload.
    std::error_code ignored;
    if (fs::file_size(local_ / "local.bin", ignored) != payload.size()) {
      write_file(local_ / "local.bin", payload);
    }
    Recorder pusher, first, second, unused;
    pusher_ = &pusher;
    Restart out;
    std::thread thread([&, brain = bounded_brain(b_), op = next_op_++]() mutable {
      out.pushed = push(brain, conn_, kEndpoint, local_ / "local.bin", "in/drop.bin", "xferR", op,
                        pusher.sink());
    });
    const auto stream = new_stream_at_a();
    {
      auto life1 = bounded_brain(a_);
      // Its reports also go where a serving brain keeps them, for the brain that replaces it.
      const auto reported = xfer::progress_folder_sink(progress_a(), true);
      // The log is watched from a thread of its own: it writes to the brain with its lock held,
      // so the brain itself must not wait for that lock.
      std::atomic<std::uint64_t> arrived{0};
      std::atomic<bool> dead{false};
      std::thread watcher;
      if (count == DeathCount::chunks_at_the_net_host) {
        watcher = std::thread([&] {
          (void)nethost::testing::eventually([&] {
            arrived = window_at(a_, stream.stream_id).next_seq;
            return dead || arrived >= death.done;
          });
        });
      }
      try {
        const auto served = serve_stream(
            life1, stream.stream_id, kEndpoint, stream.remote_id_hex, 0, root_, unused.sink(),
            dying_at(first, death, count, reported, [&] { return arrived.load(); }));
        const auto steps = first.steps();
        ADD_FAILURE() << "the first receiving brain never died: its serve of stream "
                      << stream.stream_id << " gave "
                      << (served ? xfer::outcome_text(*served) : served.error().text) << " after "
                      << steps.size() << " steps, the last "
                      << (steps.empty() ? Step{} : steps.back());
      } catch (const ReceiverDied&) {
      }
      dead = true;
      if (watcher.joinable()) watcher.join();
    }
    between();
    auto life2 = bounded_brain(a_);
    const xfer::XferSettings settings{.received_before =
                                          xfer::progress_folder_lookup(progress_a(), true)};
    out.second = serve_stream(life2, stream.stream_id, kEndpoint, stream.remote_id_hex, 0, root_,
                              unused.sink(), second.sink(), settings);
    thread.join();
    EXPECT_TRUE(unused.steps().empty());
    out.first_life = first.steps();
    out.second_life = second.steps();
    out.pusher = pusher.steps();
    out.at_b = last_stream_at(b_);
    pusher_ = nullptr;
    return out;
  }

  // The pusher of the push under way, for a `between` to watch.
  Recorder* pusher_ = nullptr;

  // Life 2 completed the push and the pusher heard one echo.
  void expect_landed_once(const Restart& r, const std::vector<std::uint8_t>& payload) {
    ASSERT_TRUE(r.second) << r.second.error().text;
    EXPECT_EQ(*r.second, XferOutcome(outcome::Received{kTotal})) << xfer::outcome_text(*r.second);
    ASSERT_TRUE(r.pushed) << r.pushed.error().text;
    EXPECT_EQ(*r.pushed, kTotal);
    EXPECT_EQ(read_file(destination()), payload);
    EXPECT_FALSE(fs::exists(temp()));
    const auto whole = whole_file_steps(kTotal, {65'536, 131'072, 150'000});
    EXPECT_EQ(r.pusher, whole);
    EXPECT_EQ(r.second_life, whole);
    EXPECT_EQ(records_at(b_, r.at_b),
              (std::vector<net::XferRecord>{net::xfer::Done{"xferR", kTotal}}));
  }
};

TEST_F(RestartRoad, AReceiverReplacedMidPushCommitsExactlyOnce) {
  const auto payload = xfer::test::pattern(kTotal);
  const auto r = push_across_a_death(payload, {"active", 65'536, kTotal}, [&] {
    // The first chunk is in the temporary file, nothing else is anywhere.
    const auto partial = read_file(temp());
    EXPECT_EQ(partial, std::vector<std::uint8_t>(payload.begin(), payload.begin() + 65'536));
    EXPECT_FALSE(fs::exists(destination()));
  });
  EXPECT_EQ(r.first_life, (std::vector<Step>{{"active", 0, kTotal}, {"active", 65'536, kTotal}}));
  expect_landed_once(r, payload);
}

TEST_F(RestartRoad, AReceiverThatDiesBetweenItsCommitAndItsEchoIsReplacedAndEchoesOnce) {
  const auto payload = xfer::test::pattern(kTotal);
  const auto r = push_across_a_death(payload, {"done", kTotal, kTotal}, [&] {
    // The file is in place, but the pusher has heard nothing: it goes on waiting.
    EXPECT_EQ(read_file(destination()), payload);
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(records_at(b_, last_stream_at(b_)).empty());
  });
  EXPECT_EQ(r.first_life, whole_file_steps(kTotal, {65'536, 131'072, 150'000}));
  // The replacement sees the whole push again, receives it into a new temporary file and commits
  // the same bytes; the pusher hears the one echo it was waiting for.
  expect_landed_once(r, payload);
}

// With the net host's own window of 4,096 chunks (at most 256 MiB of the stream, some 190 MiB of
// a pushed file) and its own memory, a 256 MiB push whose first receiving brain dies part-way,
// replaced once the push has run on as far as A takes it without a subscriber. Within the window,
// run-on included, the replacement replays from seq 0 and lands the file; past it, the chunks it
// would need went while the first brain still read, and the replacement and the pusher are told
// which, and to send the push again, and the first brain's temporary file is gone. A death comes
// at a share of the chunks the push's stream takes when every read fills its chunk, so that where
// it falls against the window does not hang on the sizes of the reads (a slow pusher's are small).
TEST_F(RestartRoad, AReceiverReplacedWithinTheWindowLandsAndPastItSaysToPushAgain) {
  constexpr std::uint64_t kBig = 256ull << 20;
  // The stream carries 4 characters of base64 for every 3 bytes of the file: 5,461 whole chunks.
  constexpr std::uint64_t kStreamChunks = kBig / 3 * 4 / net::kMaxChunkBytes;
  struct Row {
    const char* name;
    std::uint64_t percent;  // of the stream's chunks A had taken in when the first brain died
    bool lands;
  };
  const Row rows[] = {
      {"dies at 25%", 25, true},  {"dies at 51%", 51, true},  {"dies at 60%", 60, true},
      {"dies at 81%", 81, false}, {"dies at 90%", 90, false},
  };
  const auto payload = xfer::test::pattern(kBig);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove_all(root_ / "in", ignored);
    fs::remove_all(progress_a(), ignored);
    Window at_replacement;
    const auto r = push_across_a_death(
        payload, {"active", kStreamChunks * row.percent / 100, kBig},
        [&] {
          // A takes in no more of the push than its window, and the memory for chunks nobody was
          // sent, hold: the pusher waits on the stream's flow control.
          auto& pool = a_.net->shared().memory->pool();
          const auto stream_id = seen_.back();
          EXPECT_TRUE(nethost::testing::eventually([&] {
            // The first brain's broker connection lets the stream go once it sees its end.
            const Window window = window_at(a_, stream_id);
            if (window.subscribed) return false;
            if (window.kept >= nethost::kStreamLogCapacity) return true;
            if (pool.blocks_out() + 32 >= pool.capacity()) return true;
            const auto pushed = pusher_->steps();
            return !pushed.empty() && pushed.back().done == kBig;
          })) << pool.blocks_out()
              << " blocks out of " << pool.capacity();
          at_replacement = window_at(a_, stream_id);
        },
        DeathCount::chunks_at_the_net_host);
    EXPECT_FALSE(fs::exists(temp()));
    ASSERT_FALSE(r.first_life.empty());
    if (row.lands) {
      EXPECT_EQ(at_replacement.oldest, 0u);
      ASSERT_TRUE(r.second) << r.second.error().text;
      EXPECT_EQ(*r.second, XferOutcome(outcome::Received{kBig})) << xfer::outcome_text(*r.second);
      ASSERT_TRUE(r.pushed) << r.pushed.error().text;
      EXPECT_EQ(*r.pushed, kBig);
      EXPECT_TRUE(read_file(destination()) == payload) << "the file landed byte for byte";
      ASSERT_FALSE(r.second_life.empty());
      EXPECT_EQ(r.second_life.back(), (Step{"done", kBig, kBig}));
      continue;
    }
    ASSERT_GT(at_replacement.oldest, 0u) << "the window moved on while the first brain read";
    const std::string told = "a new receiver took the stream over, but chunks 0 to " +
                             std::to_string(at_replacement.oldest - 1) +
                             " of it are no longer kept: push xferR cannot be completed and must "
                             "be sent again";
    ASSERT_TRUE(r.second) << r.second.error().text;
    EXPECT_EQ(*r.second, XferOutcome(outcome::Failed{told})) << xfer::outcome_text(*r.second);
    ASSERT_FALSE(r.pushed);
    EXPECT_EQ(r.pushed.error().text, "push refused: " + told);
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_TRUE(fs::is_empty(root_ / "in"));
    // The replacement ends what the first brain reported.
    EXPECT_EQ(r.second_life, (std::vector<Step>{{"error", r.first_life.back().done, kBig}}));
    ASSERT_FALSE(r.pusher.empty());
    EXPECT_EQ(r.pusher.back().state, "error");
  }
}

// A's net host keeps only a few blocks of chunks in memory and the rest of what its brains were
// sent in its spill, so a push many times that size is replayed to a replacement from the spill.
class SpilledRestartRoad : public RestartRoad {
 protected:
  static constexpr std::uint64_t kBudgetBlocks = 8;
  static constexpr std::uint64_t kBig = 3 * 1024 * 1024 + 12'345;
  nethost::NetHostConfig config_of_a() override {
    nethost::NetHostConfig config = nethost::testing::loopback_config();
    config.streams.chunk_budget_bytes = kBudgetBlocks * nethost::kChunkBlockBytes;
    return config;
  }
};

TEST_F(SpilledRestartRoad, AReceiverReplacedAtAnyPointOfALongPushCommitsExactlyOnce) {
  struct Row {
    const char* name;
    Step death;
    bool spilled;  // the first life was sent more than memory holds
    bool late;     // the replacement comes once the push has filled the memory behind the death
  };
  const Row rows[] = {
      {"dies after its first chunk", {"active", 65'536, kBig}, false, false},
      {"dies half-way", {"active", kBig / 2, kBig}, true, false},
      {"dies half-way, replaced late", {"active", kBig / 2, kBig}, true, true},
      {"dies between its commit and its echo", {"done", kBig, kBig}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove_all(root_ / "in", ignored);
    const auto payload = xfer::test::pattern(kBig);
    std::uint64_t spilled = 0;
    const auto r = push_across_a_death(
        payload, row.death,
        [&] {
          const auto* spill = a_.net->shared().memory->spill();
          if (row.late) {
            // Every block but the one kept for read streams holds a chunk nobody was sent; or,
            // when the net host had sent the first life nearly the whole push before it died
            // (and the spill took it), nothing is left for memory to fill with once the pusher
            // has sent the last byte.
            auto& pool = a_.net->shared().memory->pool();
            EXPECT_TRUE(nethost::testing::eventually([&] {
              if (pool.blocks_out() + 1 >= pool.capacity()) return true;
              const auto pushed = pusher_->steps();
              return !pushed.empty() && pushed.back().done == kBig;
            })) << pool.blocks_out()
                << " blocks out of " << pool.capacity() << "; spill "
                << (spill == nullptr         ? "none"
                    : !spill->usable()       ? "unusable"
                    : spill->short_of_disk() ? "short of disk"
                                             : "usable")
                << ", " << (spill != nullptr ? spill->slots_used() : 0) << " slots used";
          }
          spilled = spill != nullptr ? spill->slots_used() : 0;
        },
        DeathCount::chunks_received);
    if (row.spilled) {
      EXPECT_GT(spilled, 0u) << "what the first life was sent went to the spill";
    }
    ASSERT_TRUE(r.second) << r.second.error().text;
    EXPECT_EQ(*r.second, XferOutcome(outcome::Received{kBig})) << xfer::outcome_text(*r.second);
    ASSERT_TRUE(r.pushed) << r.pushed.error().text;
    EXPECT_EQ(*r.pushed, kBig);
    EXPECT_EQ(read_file(destination()), payload);
    EXPECT_FALSE(fs::exists(temp()));
    ASSERT_FALSE(r.second_life.empty());
    EXPECT_EQ(r.second_life.back(), (Step{"done", kBig, kBig}));
    EXPECT_EQ(records_at(b_, r.at_b),
              (std::vector<net::XferRecord>{net::xfer::Done{"xferR", kBig}}));
    EXPECT_LE(a_.net->shared().memory->pool().blocks_made(), kBudgetBlocks);
  }
}

// With the net host's own limits (memory of 512 blocks, the spill in the state root): the first
// receiving brain dies early, the push then runs on until the chunks nobody was sent fill memory,
// and only then does a replacement come. What the first life was sent is in the spill by then,
// and the replacement replays it from seq 0.
TEST_F(RestartRoad, AReceiverReplacedOnceThePushFilledTheDefaultMemoryCommitsOnce) {
  constexpr std::uint64_t kLong = 48ull << 20;
  const auto payload = xfer::test::pattern(kLong);
  std::uint64_t spilled = 0;
  Kept at_replacement;
  const auto r = push_across_a_death(
      payload, {"active", 8ull << 20, kLong},
      [&] {
        auto& pool = a_.net->shared().memory->pool();
        EXPECT_EQ(pool.capacity(), 512u);
        // All but the 32 blocks kept for streams being read hold chunks nobody was sent.
        EXPECT_TRUE(nethost::testing::eventually([&] { return pool.blocks_out() >= 480; }));
        // Memory ran short on the way there, and handed what was sent to the spill.
        const auto* spill = a_.net->shared().memory->spill();
        EXPECT_TRUE(nethost::testing::eventually(
            [&] { return spill != nullptr && spill->batches_pending() == 0; }));
        spilled = spill != nullptr ? spill->slots_used() : 0;
        at_replacement = kept(a_, seen_.back());
      },
      DeathCount::chunks_received);
  EXPECT_GT(spilled, 0u) << "what the first life was sent went to the spill";
  // The push stopped part-way, with the whole stream so far still kept.
  EXPECT_EQ(at_replacement.oldest, 0u);
  EXPECT_FALSE(at_replacement.finished);
  ASSERT_TRUE(r.second) << r.second.error().text;
  EXPECT_EQ(*r.second, XferOutcome(outcome::Received{kLong})) << xfer::outcome_text(*r.second);
  ASSERT_TRUE(r.pushed) << r.pushed.error().text;
  EXPECT_EQ(*r.pushed, kLong);
  EXPECT_TRUE(read_file(destination()) == payload);
  EXPECT_FALSE(fs::exists(temp()));
  ASSERT_FALSE(r.first_life.empty());
  EXPECT_EQ(r.first_life.back().state, "active");
  EXPECT_EQ(r.second_life.front(), (Step{"active", 0, kLong}));
  EXPECT_EQ(r.second_life.back(), (Step{"done", kLong, kLong}));
  EXPECT_EQ(records_at(b_, r.at_b),
            (std::vector<net::XferRecord>{net::xfer::Done{"xferR", kLong}}));
}

// A's net host keeps only a few chunks per stream, so a push outgrows its log quickly.
class ShortLogRoad : public Road {
 protected:
  static constexpr std::uint64_t kKept = 4;
  nethost::NetHostConfig config_of_a() override {
    nethost::NetHostConfig config = nethost::testing::loopback_config();
    config.streams.log_capacity = kKept;
    return config;
  }
};

TEST_F(ShortLogRoad, APushLongerThanTheWindowToALateReceiverLandsWhole) {
  // More stream bytes than kKept chunks of the largest size can hold.
  constexpr std::uint64_t kTotal = 300'000;
  const auto payload = xfer::test::pattern(kTotal);
  write_file(local_ / "big.bin", payload);
  Recorder pusher;
  IoResult<std::uint64_t> pushed = 0;
  std::thread thread([&, brain = bounded_brain(b_), op = next_op_++]() mutable {
    pushed =
        push(brain, conn_, kEndpoint, local_ / "big.bin", "in/big.bin", "xferG", op, pusher.sink());
  });
  const auto stream = new_stream_at_a();
  // With nobody subscribed, A stops reading once its window is full of chunks nobody was sent;
  // it drops none of them.
  ASSERT_TRUE(
      nethost::testing::eventually([&] { return kept(a_, stream.stream_id).next_seq >= kKept; }));
  const Kept k = kept(a_, stream.stream_id);
  EXPECT_EQ(k.oldest, 0u);
  EXPECT_EQ(k.next_seq, kKept);
  EXPECT_FALSE(k.finished);

  Recorder sent, received;
  auto late = bounded_brain(a_);
  const auto served = serve_stream(late, stream.stream_id, kEndpoint, stream.remote_id_hex, 0,
                                   root_, sent.sink(), received.sink());
  thread.join();
  ASSERT_TRUE(served) << served.error().text;
  EXPECT_EQ(*served, XferOutcome(outcome::Received{kTotal})) << xfer::outcome_text(*served);
  ASSERT_TRUE(pushed) << pushed.error().text;
  EXPECT_EQ(*pushed, kTotal);
  EXPECT_EQ(read_file(root_ / "in" / "big.bin"), payload);
  EXPECT_EQ(pusher.steps().back(), (Step{"done", kTotal, kTotal}));
}

// A receiving node whose stream nobody reads, in a memory of a few blocks, and a pusher whose
// net host gives a send 500 ms.
class UnreadRoad : public Road {
 protected:
  nethost::NetHostConfig config_of_a() override {
    nethost::NetHostConfig config = nethost::testing::loopback_config();
    config.streams.chunk_budget_bytes = 8 * nethost::kChunkBlockBytes;
    return config;
  }
  nethost::NetHostConfig config_of_b() override {
    return nethost::testing::loopback_config(std::chrono::milliseconds(500));
  }
};

// A push whose receiver stops reading fails in words that say so and name the receiver, not in
// those of the pusher's own sends or socket: whether no brain ever took the stream, or the one
// that did died and none came after it (the stream then holds the pusher as it does for nobody).
TEST_F(UnreadRoad, APushWhoseReceiverStoppedReadingSaysSo) {
  constexpr std::uint64_t kTotal = 128ull << 20;
  const auto source = local_ / "big.bin";
  xfer::test::write_file(source, xfer::test::pattern(kTotal));
  struct Row {
    const char* name;
    std::uint64_t dies_at;  // bytes the brain that took the stream received; 0: none took it
  };
  const Row rows[] = {{"nobody took it", 0}, {"the brain that took it died", 1u << 20}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    xfer::test::Recorder progress;
    IoResult<std::uint64_t> pushed = 0;
    std::thread pusher([&, brain = bounded_brain(b_), op = next_op_++]() mutable {
      pushed = push(brain, conn_, kEndpoint, source, "in/big.bin", "unread", op, progress.sink());
    });
    const auto stream = new_stream_at_a();
    if (row.dies_at != 0) {
      Recorder died;
      auto life1 = bounded_brain(a_);
      try {
        (void)serve_stream(
            life1, stream.stream_id, kEndpoint, stream.remote_id_hex, 0, root_,
            xfer::ProgressSink([](const auto&) {}),
            dying_at(died, {"active", row.dies_at, kTotal}, DeathCount::chunks_received));
        ADD_FAILURE() << "the receiving brain never died";
      } catch (const ReceiverDied&) {
      }
    }
    pusher.join();
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().text,
              "the receiver at endpoint tavo stopped reading the push on stream " +
                  std::to_string(last_stream_at(b_)) +
                  ": broker QUIC op exceeded the 500ms bound (peer unresponsive) — failing as an "
                  "ordinary per-peer error");
    ASSERT_FALSE(progress.steps().empty());
    EXPECT_EQ(progress.steps().back().state, "error");
  }
}

}  // namespace
}  // namespace yav::daemon
