/*
 * Runs one QUIC connection on top of ngtcp2 and GnuTLS, with no socket or waiting of its own: the
 * caller passes in datagrams, expiries and the time, and asks for packets to send. Entering ngtcp2
 * makes it call back through the cb_ trampolines into the on_ methods, which update the stream
 * table, the connection-id events and the flow-control counters. Credit counted there goes back to
 * ngtcp2 later, in after_call. Bytes to send stay in a stream's send queue until acknowledged, and
 * received bytes in its recv queue until read or dropped. The first cause of an end is kept and
 * passed on to the streams.
 */
#include "quic/conn_core.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/printable.hpp"

namespace yav::quic {

// An empty reason adds no parentheses: kind local with code 0 gives "closed locally: 0", and with
// the reason "done" it gives "closed locally: 0 (done)".
std::string CloseInfo::text() const {
  // The reason is the closing side's: a peer's may hold anything.
  auto with_reason = [&](std::string head) {
    if (!reason.empty()) head += " (" + base::printable(reason) + ")";
    return head;
  };
  switch (kind) {
    case Kind::local:
      return with_reason("closed locally: " + std::to_string(code));
    case Kind::peer_application:
      return with_reason("closed by peer: " + std::to_string(code));
    case Kind::peer_transport:
      // QUIC sets transport codes 0x100 to 0x1ff aside for TLS failures, with the alert in the low
      // byte: code 0x128 is 296, and 296 - 256 prints as alert 40.
      if (code >= 0x100 && code <= 0x1ff) {
        return with_reason("aborted by peer: the cryptographic handshake failed: alert " +
                           std::to_string(code - 0x100));
      }
      return with_reason("aborted by peer: transport error " + std::to_string(code));
    case Kind::timed_out:
      return "timed out";
    case Kind::handshake_failed:
      return "the cryptographic handshake failed: " + reason;
    case Kind::transport_error:
      return "connection failed: " + reason;
    case Kind::endpoint_closed:
      return "endpoint closed";
  }
  // Reached only when kind holds a value that is none of the enumerators, since the switch returns
  // for each of them.
  return "closed";
}

namespace detail {

namespace {

// The pointer is the `this` that init() gave ngtcp2 as user data.
ConnCore* core(void* user_data) { return static_cast<ConnCore*>(user_data); }

void random_bytes(std::uint8_t* dest, std::size_t len) { randombytes_buf(dest, len); }

// Secret for stateless-reset tokens; one per process is enough for peers that only compare.
const std::array<std::uint8_t, 32>& reset_secret() {
  // Made on first use, and the language runs the initialiser once even when threads race for it. A
  // token is derived from this secret and a connection id, so the secret must stay the same while
  // tokens made from it are in use.
  static const auto secret = [] {
    std::array<std::uint8_t, 32> s{};
    randombytes_buf(s.data(), s.size());
    return s;
  }();
  return secret;
}

// One trampoline per ngtcp2 callback.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user, void*) {
  // The stream offset is dropped because ngtcp2 delivers a stream's data in order and without
  // gaps, so appending is enough.
  return core(user)->on_recv_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
             void*) {
  return core(user)->on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  return core(user)->on_stream_open(id);
}
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* user, void*) {
  return core(user)->on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                    void*) {
  return core(user)->on_stream_reset(id, code);
}
int cb_handshake_completed(ngtcp2_conn*, void* user) {
  return core(user)->on_handshake_completed();
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  return core(user)->on_new_cid(cid, token, cidlen);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  return core(user)->on_remove_cid(cid);
}
int cb_extend_local_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  return core(user)->on_extend_local_streams();
}
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

// Fields not named here stay null, which ngtcp2 takes as "not wanted" for its optional callbacks.
// The two sides differ in who derives the first keys, and only a client can receive a Retry.
ngtcp2_callbacks make_callbacks(bool server) {
  return ngtcp2_callbacks{
      .client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb,
      .recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr,
      .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
      .handshake_completed = cb_handshake_completed,
      .encrypt = ngtcp2_crypto_encrypt_cb,
      .decrypt = ngtcp2_crypto_decrypt_cb,
      .hp_mask = ngtcp2_crypto_hp_mask_cb,
      .recv_stream_data = cb_recv_stream_data,
      .acked_stream_data_offset = cb_acked,
      .stream_open = cb_stream_open,
      .stream_close = cb_stream_close,
      .recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb,
      .extend_max_local_streams_bidi = cb_extend_local_streams,
      .rand = cb_rand,
      .get_new_connection_id = cb_new_cid,
      .remove_connection_id = cb_remove_cid,
      .update_key = ngtcp2_crypto_update_key_cb,
      .stream_reset = cb_stream_reset,
      .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
      .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
      .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
      .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
  };
}

// Random ids of the greatest length make a clash between connections too unlikely to handle.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = NGTCP2_MAX_CIDLEN;
  random_bytes(cid.data, cid.datalen);
  return cid;
}

// The id is binary and may hold zero bytes, so the length is passed rather than found. Two keys
// are equal exactly when the ids have the same length and bytes.
std::string cid_key(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

}  // namespace

// Only stores its arguments. init() makes conn_ and session_ and can fail between the two, so the
// destructor has to cope with either being null.
ConnCore::ConnCore(std::shared_ptr<const TlsIdentity> identity, const TransportConfig& config,
                   const Path& path, std::shared_ptr<BlockPool> pool, bool server)
    : identity_(std::move(identity)),
      config_(config),
      path_(path),
      pool_(std::move(pool)),
      server_(server) {}

// The connection goes first because it holds session_ as its TLS handle.
ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

std::expected<std::unique_ptr<ConnCore>, std::string> ConnCore::client(
    std::shared_ptr<const TlsIdentity> identity, const TransportConfig& config, const Path& path,
    std::shared_ptr<BlockPool> pool, const NodeId& expected_peer, const std::string& alpn,
    Tstamp now) {
  std::unique_ptr<ConnCore> c(
      new ConnCore(std::move(identity), config, path, std::move(pool), false));
  // Set before init() hands link_ to the TLS session, so the expected key is in place before any
  // handshake message is read.
  c->link_.check.expected = expected_peer;
  // A client has to address its first packets to some id before it knows the server's, so it makes
  // one up. scid is the id it wants to be reached by.
  auto dcid = random_cid();
  auto scid = random_cid();
  auto ok = c->init(dcid, scid, {}, NGTCP2_PROTO_VER_V1, {alpn}, now);
  if (!ok) return std::unexpected(ok.error());
  return c;
}

std::expected<std::unique_ptr<ConnCore>, std::string> ConnCore::server(
    std::shared_ptr<const TlsIdentity> identity, const TransportConfig& config, const Path& path,
    std::shared_ptr<BlockPool> pool, const std::vector<std::string>& alpns, const ngtcp2_pkt_hd& hd,
    const std::optional<ngtcp2_cid>& retried_from, Tstamp now) {
  std::unique_ptr<ConnCore> c(
      new ConnCore(std::move(identity), config, path, std::move(pool), true));
  auto scid = random_cid();
  // The ids swap roles between the sides: the client's source id is the one this side sends to.
  // The pointers to the header and to the retried id are needed only during this call.
  auto ok = c->init(hd.scid, scid, {&hd, retried_from ? &*retried_from : nullptr}, hd.version,
                    alpns, now);
  if (!ok) return std::unexpected(ok.error());
  // The client keeps using the id it chose until it learns ours.
  c->cid_events_.push_back({true, cid_key(hd.dcid)});
  return c;
}

// Builds the ngtcp2 connection first and the TLS session second, then ties them together. On an
// error the members made so far are left for the destructor, and the caller gets the text.
std::expected<void, std::string> ConnCore::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                FirstPacket first, std::uint32_t version,
                                                const std::vector<std::string>& alpns, Tstamp now) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // ngtcp2 measures its timers from this moment, so every later `now` must come from the same
  // clock and not run backwards.
  settings.initial_ts = now;
  // A proven address: the handshake is not held to three times what the client sent.
  if (first.retried_from) settings.token = first.hd->token;
  if (path_.known_payload > 0) {
    // The path never leaves this host: no probing, and datagrams as large as it carries. Its
    // only queue is the peer's socket buffer, which the in-flight bound keeps from overflowing,
    // and there is no other traffic to share with; BBR then runs at the rate the peer drains,
    // where a loss-based controller waits for a queue that never overflows to fill.
    settings.max_tx_udp_payload_size = path_.known_payload;
    // With shaping on, ngtcp2 would hold datagrams to 1200 bytes until larger ones were validated,
    // and turning off discovery alone would leave them there.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
    settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  } else {
    // A network path: 1200 bytes, then larger once path MTU discovery has seen them arrive, and
    // the standard loss-based congestion control that shares a network fairly.
    settings.max_tx_udp_payload_size = kMaxNetworkPayload;
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  }
  // Callers bound their own operations; a handshake never times out by itself.
  settings.handshake_timeout = UINT64_MAX;
  // The upper limits for the automatic growth of the receive windows. The starting sizes are set
  // in the transport parameters below, and a limit of zero leaves that growth off.
  settings.max_window = config_.max_connection_window;
  settings.max_stream_window = config_.max_stream_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = config_.connection_window;
  // "Local" means the streams this side opens and "remote" those the peer opens, both seen from
  // here. They get the same window.
  params.initial_max_stream_data_bidi_local = config_.stream_window;
  params.initial_max_stream_data_bidi_remote = config_.stream_window;
  // With no unidirectional streams allowed, a peer that opens one breaks the protocol, and ngtcp2
  // reports an error.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_streams_bidi = config_.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  // Milliseconds become ngtcp2's nanoseconds: 30000 turns into 30000000000. QUIC uses the smaller
  // of the two sides' values, and zero means that this side sets no limit.
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(config_.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = kMaxDatagramPayload;
  params.active_connection_id_limit = 4;
  if (server_) {
    // The client checks both ids against what it sent and what the Retry told it.
    if (first.retried_from) {
      // After a Retry the client addresses its packets to the id the Retry gave it, so hd->dcid is
      // that one, and the id from its very first packet has to come from the caller.
      params.original_dcid = *first.retried_from;
      params.retry_scid = first.hd->dcid;
      params.retry_scid_present = 1;
    } else {
      params.original_dcid = first.hd->dcid;
    }
    params.stateless_reset_token_present = 1;
    // The token belongs to scid alone, the first id this side gives out. Later ids get theirs in
    // on_new_cid() from the same secret.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                     reset_secret().data(), reset_secret().size(),
                                                     &scid) != 0) {
      return std::unexpected("stateless reset token");
    }
  }

  sockaddr_storage local{}, remote{};
  ngtcp2_path path{};
  fill_path(path, local, remote);
  auto callbacks = make_callbacks(server_);
  // ngtcp2 keeps `this` for the callbacks, so the object must stay at its address for as long as
  // conn_ lives.
  int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &callbacks,
                                            &settings, &params, nullptr, this)
                   : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &callbacks,
                                            &settings, &params, nullptr, this);
  if (rv != 0) return std::unexpected(std::string("quic connection: ") + ngtcp2_strerror(rv));
  // An event with true announces an id that now leads to this connection, and on_remove_cid()
  // queues one with false when the id retires.
  cid_events_.push_back({true, cid_key(scid)});

  auto session = make_session(*identity_, server_, alpns, link_);
  if (!session) return std::unexpected(session.error());
  session_ = *session;
  link_.conn = conn_;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // Zero or less leaves keep-alive off, and a quiet connection then ends at the idle time-out.
  if (config_.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_,
        static_cast<ngtcp2_duration>(config_.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
  return {};
}

// `out` gets pointers into `local` and `remote`, so both must outlive its use. This is why callers
// declare all three side by side.
void ConnCore::fill_path(ngtcp2_path& out, sockaddr_storage& local,
                         sockaddr_storage& remote) const {
  out.local.addrlen = path_.local.to_sockaddr(local);
  out.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  out.remote.addrlen = path_.remote.to_sockaddr(remote);
  out.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  out.user_data = nullptr;
}

// Takes two calls: the first gives the number of ids to make room for, the second fills them in.
std::vector<std::string> ConnCore::own_cids() const {
  std::vector<ngtcp2_cid> cids(ngtcp2_conn_get_num_scid(conn_));
  ngtcp2_conn_get_scid(conn_, cids.data());
  std::vector<std::string> out;
  for (const auto& c : cids) out.push_back(cid_key(c));
  return out;
}

// Success ends in after_call(), which hands over the credit gathered by the callbacks that ran
// inside ngtcp2. A datagram that arrives once the connection is ending is ignored here.
void ConnCore::read_packet(std::span<const std::uint8_t> datagram, Tstamp now) {
  if (state_ == State::closed || state_ == State::draining) return;
  if (state_ == State::closing) return;  // the endpoint answers with close_packet()
  sockaddr_storage local{}, remote{};
  ngtcp2_path path{};
  fill_path(path, local, remote);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), now);
  if (rv == 0) {
    after_call();
    return;
  }
  // The peer has closed the connection. QUIC lets a draining side send nothing more, so no close
  // packet is written.
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining();
    return;
  }
  // ngtcp2 asks for the connection to be dropped silently, so the state goes straight to closed,
  // without a close packet or a closing period.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    finish_close({CloseInfo::Kind::transport_error, 0, "connection dropped"});
    state_ = State::closed;
    return;
  }
  fail(rv, now);
}

// Turns the close frame received from the peer into a CloseInfo. The reason is copied by its
// length, as it comes from the wire without a terminating zero.
void ConnCore::enter_draining() {
  ngtcp2_connection_close_error close_error{};
  ngtcp2_conn_get_connection_close_error(conn_, &close_error);
  const ngtcp2_connection_close_error* err = &close_error;
  CloseInfo info;
  info.kind = err->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                  ? CloseInfo::Kind::peer_application
                  : CloseInfo::Kind::peer_transport;
  info.code = err->error_code;
  if (err->reason && err->reasonlen) {
    info.reason.assign(reinterpret_cast<const char*>(err->reason), err->reasonlen);
  }
  state_ = State::draining;
  finish_close(std::move(info));
}

// Ends the connection after an ngtcp2 error: works out the code and the reason, writes the close
// packet if one may still be sent, then marks the streams as failed.
void ConnCore::fail(int liberr, Tstamp now) {
  ngtcp2_connection_close_error err;
  CloseInfo info;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    // The code becomes 0x100 plus the alert: alert 42 gives 0x12a, or 298, which CloseInfo::text()
    // on the peer's side turns back into 42.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&err, alert, nullptr, 0);
    info.kind = CloseInfo::Kind::handshake_failed;
    // The reason noted by the key check says more than the alert number, so it goes first.
    info.reason =
        !link_.check.failure.empty() ? link_.check.failure : "TLS alert " + std::to_string(alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&err, liberr, nullptr, 0);
    info.kind = CloseInfo::Kind::transport_error;
    info.reason = ngtcp2_strerror(liberr);
  }
  info.code = err.error_code;
  // Once ngtcp2 is in its closing or draining period a new close packet is not wanted, and
  // close_packet_ keeps what it held.
  if (liberr != NGTCP2_ERR_CLOSING && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    write_close_packet(err, now);
  }
  state_ = State::closing;
  finish_close(std::move(info));
}

// Does nothing once the connection has ended, so a second call changes neither the code nor the
// reason. `err` points into `reason`, which must stay valid until the packet is written.
void ConnCore::close(std::uint64_t code, std::string_view reason, Tstamp now) {
  if (is_closed()) return;
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_set_application_error(
      &err, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  write_close_packet(err, now);
  state_ = State::closing;
  finish_close({CloseInfo::Kind::local, code, std::string(reason)});
}

// The packet is kept in close_packet_ rather than sent, so that it can be repeated while the peer
// goes on sending. The buffer starts at the largest packet size and is cut to what was written. A
// result of zero or an error leaves it empty.
void ConnCore::write_close_packet(const ngtcp2_connection_close_error& err, Tstamp now) {
  close_packet_.resize(max_packet());
  sockaddr_storage local{}, remote{};
  ngtcp2_path path{};
  fill_path(path, local, remote);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &path, &pi, close_packet_.data(),
                                              close_packet_.size(), &err, now);
  close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
}

void ConnCore::finish_close(CloseInfo info) {
  // The first cause wins. A later call keeps it and gives its text to the streams.
  if (!close_info_) close_info_ = std::move(info);
  const std::string text = close_info_->text();
  for (auto& [id, s] : streams_) {
    // A stream whose FIN has arrived keeps its normal end, and received bytes can still be read
    // after an error is set, since read_with() looks at them first when there is room.
    if (!s.fin_received && !s.recv_error) s.recv_error = text;
    if (!s.send_stopped) s.send_stopped = text;
  }
}

void ConnCore::after_call() {
  if (is_closed()) return;
  // QUIC sends the peer more connection credit only once more than half of the window has been
  // read since the last time. Bytes that sit unread in one stream (whose reader waits) keep their
  // share of the window, so when they hold half of it, the other streams can read all the rest
  // and still never get credit back: the peer waits for credit that never comes. While that much
  // is unread, up to half a window more is lent, enough for the reads to pass the mark; it is
  // paid back as the unread bytes are read. The connection then holds at most one and a half
  // windows unread, and waits only when a whole window is unread.
  const std::uint64_t half = config_.connection_window / 2;
  // With a window of 1000, half is 500. At 600 unread the loan is 101, so 101 bytes are given.
  // Reading 50 leaves 550 unread and a loan of 51: 50 + 51 - 101 gives 0. Reading the other 550
  // ends the loan: 550 + 0 - 51 gives 499. The total, 101 + 499, is the 600 bytes read.
  const std::uint64_t lend = unread_ < half ? 0 : std::min(half, unread_ - half + 1);
  // Never negative: a read of n bytes lowers the loan by at most n.
  const std::uint64_t give = consumed_ + lend - lent_;
  lent_ = lend;
  consumed_ = 0;
  if (give) ngtcp2_conn_extend_max_offset(conn_, give);
  // Streams counted by return_credit() and on_stream_close() since the last call. The peer may
  // open one new stream for each.
  if (remote_streams_closed_) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, remote_streams_closed_);
    remote_streams_closed_ = 0;
  }
}

// A bound of zero means none. The check comes before a packet is filled, so the last packet can
// pass the bound by less than its own size.
bool ConnCore::in_flight_bound_reached() const {
  if (path_.max_in_flight == 0) return false;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.bytes_in_flight >= path_.max_in_flight;
}

std::size_t ConnCore::max_packet() const { return ngtcp2_conn_get_max_tx_udp_payload_size(conn_); }

// How many full packets the congestion controller wants sent in one burst. A quantum of 10000 with
// packets of 1200 gives 8, and one smaller than a packet still gives 1, so that sending can go on.
std::size_t ConnCore::send_quantum_packets() const {
  return std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_packet());
}

// Points at the bytes from s.sent on, skipping those sent but not yet acknowledged, which the
// queue still holds. Nothing is copied. At most 16 runs are returned, so a long queue takes
// several calls, and the count is 0 when just a FIN is left.
std::size_t ConnCore::unsent_vecs(const Stream& s, std::span<ngtcp2_vec> vecs) const {
  std::span<const std::uint8_t> runs[16];
  const std::size_t n = s.send.runs(s.sent, std::span(runs).first(std::min(vecs.size(), 16ul)));
  for (std::size_t i = 0; i < n; ++i) {
    // ngtcp2 only reads through the vector.
    vecs[i].base = const_cast<std::uint8_t*>(runs[i].data());
    vecs[i].len = runs[i].size();
  }
  return n;
}

// Writes packets back to back into `out` and appends their lengths to `sizes`, which is not
// cleared. It returns the bytes used and whether it stopped for lack of room or packet count, in
// which case another call may have more to send.
ConnCore::Written ConnCore::write_packets(std::span<std::uint8_t> out, std::size_t max_packets,
                                          std::vector<std::size_t>& sizes, Tstamp now) {
  if (state_ == State::closed || state_ == State::draining || state_ == State::closing) return {};
  sockaddr_storage local{}, remote{};
  ngtcp2_path path{};
  fill_path(path, local, remote);
  const std::size_t room = max_packet();
  std::size_t used = 0;
  std::size_t packets = 0;
  // Streams with something to send, lowest id first; a blocked one is skipped until the next
  // call.
  ready_.clear();
  // unsent_ is cleaned up here rather than when a stream runs dry. A stream that stays keeps its
  // listed_unsent flag, and one that leaves has it cleared, so that list_unsent() can add it
  // again.
  std::erase_if(unsent_, [&](std::int64_t id) {
    Stream* s = find(id);
    if (s && !s->send_stopped && s->has_unsent()) {
      ready_.push_back(id);
      return false;
    }
    if (s) s->listed_unsent = false;
    return true;
  });
  std::sort(ready_.begin(), ready_.end());
  std::size_t next = 0;
  ngtcp2_vec vecs[16];
  bool more = true;
  // Demands room for a full packet, so ngtcp2 is not made to write a short one because the buffer
  // ends.
  while (packets < max_packets && out.size() - used >= room) {
    std::int64_t stream_id = -1;
    std::size_t vcnt = 0;
    // With this flag ngtcp2 may leave a packet open for more data, so that small pieces of several
    // streams share one. A stream id of -1 adds no stream data and finishes the packet with what
    // it has.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    Stream* s = nullptr;
    // Past the in-flight bound only acknowledgements and control frames go out.
    while (next < ready_.size() && !in_flight_bound_reached()) {
      s = find(ready_[next]);
      if (s && !s->send_stopped && s->has_unsent()) break;
      ++next;
      s = nullptr;
    }
    if (s) {
      stream_id = ready_[next];
      vcnt = unsent_vecs(*s, vecs);
      if (s->fin_queued) {
        // FIN rides with the last bytes when they all fit in these vectors.
        std::uint64_t covered = s->sent;
        for (std::size_t i = 0; i < vcnt; ++i) covered += vecs[i].len;
        // With more than 16 runs waiting, covered stops short of the end and the FIN waits for a
        // later round. With 100 bytes queued from offset 0 and none sent, covered is 100, the end
        // offset, and the FIN goes along.
        if (covered == s->send.end_offset()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, &path, &pi, out.data() + used, room, &accepted, flags,
                                       stream_id, vecs, vcnt, now);
    // Must come before the test of n: on NGTCP2_ERR_WRITE_MORE the bytes are already in the open
    // packet, and missing them here would send them twice. -1 means no stream data was taken,
    // while 0 can be a FIN without bytes.
    if (accepted >= 0 && s) {
      s->sent += static_cast<std::uint64_t>(accepted);
      // When ngtcp2 took just part of the bytes it left the FIN out, so it counts as sent only if
      // the end was reached.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->send.end_offset()) {
        s->fin_sent = true;
      }
    }
    if (n < 0) {
      // The packet is still open, and ngtcp2 requires the next call to get the same buffer.
      // Neither `used` nor `packets` has moved, so the loop condition still holds and the packet
      // gets finished.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_SHUT_WR && s && !s->send_stopped) {
        // Only the peer's STOP_SENDING shuts a side that still has bytes to send (ngtcp2 has
        // answered it with RESET_STREAM and reports nothing else): the bytes will never be
        // acknowledged, so writers must fail rather than wait for room.
        s->send_stopped = "stream stopped by peer";
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // This stream can send nothing more in this call, but the others may, and the open packet
        // can still take their data.
        ++next;
        continue;
      }
      fail(static_cast<int>(n), now);
      more = false;
      break;
    }
    // Nothing to send, or the congestion window or pacing forbids it for now.
    if (n == 0) {
      more = false;
      break;
    }
    sizes.push_back(static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
    ++packets;
  }
  // Done once for the whole burst: ngtcp2 paces from this when the next one may go out.
  if (packets > 0 && !is_closed()) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  return {used, more && packets > 0};
}

// UINT64_MAX means no timer. A closing or draining connection still reports ngtcp2's.
Tstamp ConnCore::expiry() const {
  if (state_ == State::closed) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

void ConnCore::on_expiry(Tstamp now) {
  if (is_closed()) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) {
    after_call();
    return;
  }
  // An idle time-out ends the connection without a packet, as QUIC prescribes, so the state skips
  // closing.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    state_ = State::closed;
    finish_close({CloseInfo::Kind::timed_out, 0, {}});
    return;
  }
  fail(rv, now);
}

// Three probe time-outs, the least QUIC asks for a closing or draining connection to be kept, so
// that late packets still find it.
Tstamp ConnCore::linger() const { return 3 * ngtcp2_conn_get_pto(conn_); }

std::optional<std::int64_t> ConnCore::open_bidi() {
  if (is_closed()) return std::nullopt;
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // Refused, for example, when the peer's limit on streams is used up. Nothing has been added to
  // streams_ by then.
  if (rv != 0) {
    streams_available_ = false;
    return std::nullopt;
  }
  streams_.try_emplace(id, pool_);
  return id;
}

bool ConnCore::can_open_bidi() const {
  return !is_closed() && ngtcp2_conn_get_streams_bidi_left(conn_) > 0;
}

// True when a read has an answer without waiting, be it bytes, the end or an error. An id not in
// the table counts too, as its read reports "stream closed".
bool ConnCore::readable(std::int64_t id) const {
  const Stream* s = find(id);
  return !s || !s->recv.empty() || s->fin_received || s->recv_error.has_value() || s->read_stopped;
}

std::optional<std::int64_t> ConnCore::take_incoming_stream() {
  if (incoming_.empty()) return std::nullopt;
  auto id = incoming_.front();
  incoming_.pop_front();
  return id;
}

ConnCore::Stream* ConnCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const ConnCore::Stream* ConnCore::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Counts bytes until they are acknowledged, not until they are sent, so a writer that waits for
// room waits for the peer.
std::size_t ConnCore::send_buffered(std::int64_t id) const {
  const Stream* s = find(id);
  return s ? s->send.size() : 0;
}

std::optional<std::string> ConnCore::send_error(std::int64_t id) const {
  const Stream* s = find(id);
  if (!s) return "stream closed";
  if (s->send_stopped) return s->send_stopped;
  if (s->fin_queued) return "stream already finished";
  return std::nullopt;
}

// Copies the bytes and lists the stream. They go out in a later write_packets(). On false nothing
// was queued, and send_error() tells why.
bool ConnCore::queue_send(std::int64_t id, std::span<const std::uint8_t> bytes) {
  Stream* s = find(id);
  if (!s || s->send_stopped || s->fin_queued) return false;
  s->send.append(bytes);
  list_unsent(id, *s);
  return true;
}

// May be called twice. The stream is listed even with no bytes waiting, because the FIN itself has
// to go out.
bool ConnCore::queue_finish(std::int64_t id) {
  Stream* s = find(id);
  if (!s || s->send_stopped) return false;
  s->fin_queued = true;
  list_unsent(id, *s);
  return true;
}

// The flag mirrors membership in unsent_, so an id is listed once without searching.
void ConnCore::list_unsent(std::int64_t id, Stream& s) {
  if (s.listed_unsent) return;
  s.listed_unsent = true;
  unsent_.push_back(id);
}

// The common part of both reads; `take` moves bytes out of the queue and returns how many. No
// value means the caller has to wait. Otherwise the outcome holds the count, whether the stream
// has ended, and the error.
template <class Take>
std::optional<ConnCore::ReadOutcome> ConnCore::read_with(std::int64_t id, bool has_room,
                                                         Take take) {
  Stream* s = find(id);
  if (!s) return ReadOutcome{0, false, std::string("stream closed")};
  if (!s->recv.empty() && has_room) {
    const std::size_t n = take(s->recv);
    consume(n);
    if (!is_closed()) {
      // The stream's window is given back at once, while the connection's share goes through
      // consume() and after_call(), where the loan is reckoned.
      ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
      after_call();
    }
    return ReadOutcome{n, false, std::nullopt};
  }
  // What this side stopped stays stopped, whatever the peer answers to the stop.
  if (s->read_stopped) return ReadOutcome{0, false, std::string(kReadingStopped)};
  // Tested before recv_error: ngtcp2 passes the FIN on after the bytes before it, so once it is
  // here nothing is missing.
  if (s->fin_received) return ReadOutcome{0, true, std::nullopt};
  if (s->recv_error) return ReadOutcome{0, false, s->recv_error};
  if (!has_room) return ReadOutcome{};
  return std::nullopt;
}

std::optional<ConnCore::ReadOutcome> ConnCore::read(std::int64_t id,
                                                    std::span<const std::span<std::uint8_t>> outs,
                                                    TakenBytes* handed) {
  // The first buffer decides for the whole list, so it must not be an empty one.
  const bool has_room = !outs.empty() && !outs.front().empty();
  return read_with(id, has_room, [&](ByteQueue& q) {
    if (handed) {
      std::size_t room = 0;
      for (const auto out : outs) room += out.size();
      // With a full 65536-byte block in front, more than 100000 bytes queued and room for 100000,
      // that one block is handed over. With room for 1000 no block fits, and the code below copies
      // 1000 bytes instead.
      if (const std::size_t n = q.take_blocks(room, *handed); n > 0) return n;
    }
    std::size_t n = 0;
    for (const auto out : outs) {
      if (q.empty()) break;
      n += q.take(out);
    }
    return n;
  });
}

std::optional<ConnCore::ReadOutcome> ConnCore::read(std::int64_t id, std::size_t max,
                                                    std::vector<std::uint8_t>& out) {
  return read_with(id, max > 0, [&](ByteQueue& q) { return q.take_appending(out, max); });
}

void ConnCore::stop_reading(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  if (!s || s->read_stopped) return;
  s->read_stopped = true;
  // The size must be taken before clear() empties the queue. Dropped bytes count as read, or their
  // share of the connection window would stay used up.
  consume(s->recv.size());
  s->recv.clear();
  if (is_closed()) return;
  return_credit(id, *s);
  // The peer is asked to stop only if it may still be sending. Bytes already on their way are
  // counted and dropped in on_recv_stream_data().
  if (!s->fin_received && !s->quic_closed) ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  after_call();
}

// Queued bytes stay where they are, as ngtcp2 may hold pointers to those it has sent. The reason
// makes later sends fail, and write_packets() skips the stream.
void ConnCore::reset_sending(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  if (!s || s->send_stopped) return;
  s->send_stopped = "stream reset";
  if (!is_closed() && !s->quic_closed) ngtcp2_conn_shutdown_stream_write(conn_, id, code);
}

void ConnCore::release_stream(std::int64_t id) {
  Stream* s = find(id);
  if (!s) return;
  s->released = true;
  maybe_forget(id);
}

// A stream goes once its user has released it and QUIC is done with it, whichever comes last.
// Bytes left unread are counted as read first. Pointers to the stream are invalid afterwards.
void ConnCore::maybe_forget(std::int64_t id) {
  Stream* s = find(id);
  if (!s || !s->released || !(s->quic_closed || is_closed())) return;
  consume(s->recv.size());
  streams_.erase(id);
}

// unread_ is the sum of what the recv queues hold, so n must be bytes that leave one of them.
// consumed_ gathers credit until after_call() hands it over.
void ConnCore::consume(std::size_t n) {
  unread_ -= n;
  consumed_ += n;
}

int ConnCore::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                  std::size_t len) {
  peer_sent_stream_data_ = true;
  Stream* s = find(id);
  if (!s) return 0;
  if (s->read_stopped) {
    consumed_ += len;  // nobody reads it: give the connection credit back after this call
  } else if (len) {
    s->recv.append(std::span(data, len));
    unread_ += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    // The peer gets its stream slot back at the FIN, without waiting for this side to finish
    // sending.
    return_credit(id, *s);
  }
  return 0;
}

int ConnCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  Stream* s = find(id);
  // ngtcp2 reports acknowledged data in order, so everything before the end of this range can go:
  // offset 2000 with length 1000 drops up to 3000. This is what makes room for writers.
  if (s) s->send.drop_until(offset + len);
  return 0;
}

int ConnCore::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  // Runs ahead of the stream's first data, so on_recv_stream_data() finds the entry. The id also
  // waits in incoming_ until take_incoming_stream() collects it.
  streams_.try_emplace(id, pool_);
  incoming_.push_back(id);
  return 0;
}

// A FIN, a reset, a stop and the close may all come for one stream, and the flag keeps its slot
// from being counted more than once. Streams opened here use the peer's limit, so they are
// skipped.
void ConnCore::return_credit(std::int64_t id, Stream& s) {
  if (s.credit_returned || ngtcp2_conn_is_local_stream(conn_, id) || !ngtcp2_is_bidi_stream(id)) {
    return;
  }
  s.credit_returned = true;
  ++remote_streams_closed_;
}

int ConnCore::on_stream_close(std::uint32_t, std::int64_t id, std::uint64_t) {
  Stream* s = find(id);
  // Without an entry there is no credit_returned flag to consult, so the slot is counted directly.
  if (!s) {
    if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id)) {
      ++remote_streams_closed_;
    }
    return 0;
  }
  return_credit(id, *s);
  s->quic_closed = true;
  // A side that ended normally or already has an error keeps that state, so just an unfinished one
  // gets this text.
  if (!s->fin_received && !s->recv_error) s->recv_error = "stream closed";
  if (!s->fin_sent && !s->send_stopped) s->send_stopped = "stream closed";
  // Has to come last, as it may erase the stream that s points to.
  maybe_forget(id);
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  // Bytes received before the reset stay readable, and the error shows once they are read. A reset
  // after the FIN changes nothing for the reader.
  if (s && !s->fin_received) s->recv_error = "stream reset by peer: " + std::to_string(code);
  if (s) return_credit(id, *s);
  return 0;
}

int ConnCore::on_handshake_completed() {
  alpn_ = selected_alpn(session_);
  // A finished handshake is not enough: without a proven key the callback fails, ngtcp2 passes the
  // error up, and the state does not become open.
  if (!link_.check.peer_key) {
    link_.check.failure = "peer did not prove a key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  state_ = State::open;
  return 0;
}

// ngtcp2 chooses the length, and this fills in the id and its token. The event is queued only
// after both succeeded, so a failed id is not announced.
int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret().data(),
                                                   reset_secret().size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid_events_.push_back({true, cid_key(*cid)});
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  cid_events_.push_back({false, cid_key(*cid)});
  return 0;
}

}  // namespace detail
}  // namespace yav::quic
