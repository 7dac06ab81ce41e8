/*
 * Turns an Ed25519 seed into GnuTLS credentials and builds TLS sessions for QUIC in which both
 * sides authenticate by raw public key. TlsIdentity::create derives the key pair and gives it to a
 * credentials object, which make_session attaches to the session it configures. make_session also
 * stores the address of the caller's link in the session. During the handshake verify_peer follows
 * that pointer back and leaves either the peer's key or a failure text in the link's PeerCheck.
 */
#include "quic/tls.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>

namespace yav::quic::detail {

namespace {

// TLS 1.3 only, raw public keys both ways, no middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriorities =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

std::string tls_text(const char* what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

// Two digits per byte, high nibble first: 0xa7 becomes "a7", so a key gives 64 characters.
std::string hex(const KeyBytes& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The peer's raw key, as 32 Ed25519 bytes, or why it is unusable.
std::expected<KeyBytes, std::string> peer_key_of(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return std::unexpected("peer did not present a raw public key");
  }
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::unexpected("peer presented no key");
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return std::unexpected("out of memory");
  // Starts out as the refusal, so a failed import, a failed export and a key on another curve all
  // give this same message.
  std::expected<KeyBytes, std::string> out = std::unexpected("peer key is not Ed25519");
  if (gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        KeyBytes key;
        // Copied out, since the exported buffer is freed just below.
        std::memcpy(key.data(), x.data, 32);
        out = key;
      }
      // The export allocates the coordinates for the caller, so they are freed whether or not the
      // curve matched. Ed25519 has no y, and freeing null does nothing.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsLink*>(ref->user_data)->conn;
}

// GnuTLS calls this during the handshake, and any non-zero result aborts it. The reason travels
// through check->failure, because the return value can't carry it.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  PeerCheck* check = &static_cast<TlsLink*>(ref->user_data)->check;
  auto key = peer_key_of(session);
  if (!key) {
    check->failure = key.error();
    return -1;
  }
  // With no expected key, any Ed25519 key is accepted and merely recorded. With one, all 32 bytes
  // must match.
  if (check->expected && *check->expected != *key) {
    check->failure =
        "peer presented key " + hex(*key) + " but " + hex(*check->expected) + " was dialed";
    return -1;
  }
  check->peer_key = *key;
  return 0;
}

}  // namespace

// Derives the public key from the seed with libsodium, then imports the pair into GnuTLS, wraps
// the public half as a raw-key certificate and gives both to the credentials. Each step needs the
// handle made by the one before.
std::expected<std::shared_ptr<TlsIdentity>, std::string> TlsIdentity::create(
    const KeyBytes& secret) {
  if (sodium_init() < 0) return std::unexpected("libsodium failed to initialise");
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(id->public_key_.data(), sk, secret.data());
  // Only the public half is used further, and libsodium's secret key contains the seed, so the
  // stack copy is wiped at once.
  sodium_memzero(sk, sizeof sk);

  int rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv < 0) return std::unexpected(tls_text("credentials", rv));
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_pcert_st* pcert = &id->pcert_;
  // GnuTLS datums hold non-const pointers even for input; the import only reads these bytes.
  gnutls_datum_t x{const_cast<unsigned char*>(id->public_key_.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
  // Releases only the handles this function still owns. A handle passed on must first be set to
  // null, or it would be freed twice.
  auto fail = [&](const char* what, int code) {
    if (priv) gnutls_privkey_deinit(priv);
    if (pub) gnutls_pubkey_deinit(pub);
    return std::unexpected(tls_text(what, code));
  };
  if ((rv = gnutls_privkey_init(&priv)) < 0) return fail("private key", rv);
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) {
    return fail("private key", rv);
  }
  if ((rv = gnutls_pubkey_init(&pub)) < 0) return fail("public key", rv);
  if ((rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0)) < 0) return fail("public key", rv);
  if ((rv = gnutls_pcert_import_rawpk(pcert, pub, 0)) < 0) return fail("raw public key", rv);
  pub = nullptr;  // owned by the pcert now
  // The credentials own the key and the certificate from here on.
  if ((rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, pcert, 1, priv)) < 0) {
    return fail("set key", rv);
  }
  return id;
}

TlsIdentity::~TlsIdentity() {
  // Null when the allocation in create failed.
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// The link stores its own address, which is why it can't be copied: a copy's ref would still lead
// to the first object.
TlsLink::TlsLink() : ref{.get_conn = conn_of, .user_data = this} {}

// Both the link and the identity must outlive the returned session, which keeps pointers into
// them. The caller owns the session and ends it with gnutls_deinit.
std::expected<gnutls_session_t, std::string> make_session(const TlsIdentity& identity, bool server,
                                                          const std::vector<std::string>& alpns,
                                                          TlsLink& link) {
  gnutls_session_t session = nullptr;
  unsigned flags =
      (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&session, flags);
  if (rv < 0) return std::unexpected(tls_text("session", rv));
  auto fail = [&](const char* what, int code) {
    gnutls_deinit(session);
    return std::unexpected(tls_text(what, code));
  };
  // Installs ngtcp2's hooks, through which handshake data and secrets pass to QUIC instead of a
  // TLS record layer.
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
              : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rv != 0) return fail("quic glue", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set_direct(session, kPriorities, nullptr)) < 0) {
    return fail("priorities", rv);
  }
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity.credentials())) < 0) {
    return fail("credentials", rv);
  }
  // Clients send a certificate only when asked; requiring it makes a handshake without one fail.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  // The entries point into the strings of alpns and copy nothing.
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  // Mandatory makes the handshake fail when the two sides share no protocol, rather than go on
  // without one.
  if ((rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_MANDATORY)) < 0) {
    return fail("alpn", rv);
  }
  // ngtcp2's callbacks and verify_peer both cast this pointer back to ngtcp2_crypto_conn_ref, so
  // it must be the ref and not the link itself.
  gnutls_session_set_ptr(session, &link.ref);
  gnutls_session_set_verify_function(session, verify_peer);
  return session;
}

// The datum points into the session's memory, so the name is copied into the returned string.
std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace yav::quic::detail
