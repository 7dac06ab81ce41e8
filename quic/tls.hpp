#pragma once

// TLS 1.3 with raw Ed25519 public keys for QUIC connections (private to quic/).

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yav::quic::detail {

using KeyBytes = std::array<std::uint8_t, 32>;

// The endpoint's key as TLS credentials: the raw public key is its certificate.
class TlsIdentity {
 public:
  // From the 32 secret (seed) bytes of an Ed25519 key.
  [[nodiscard]] static std::expected<std::shared_ptr<TlsIdentity>, std::string> create(
      const KeyBytes& secret);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const KeyBytes& public_key() const { return public_key_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  KeyBytes public_key_{};
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_pcert_st pcert_{};  // its contents belong to cred_ once set
};

// What the handshake learned about the peer; filled by the certificate check.
struct PeerCheck {
  std::optional<KeyBytes> expected;  // the dialer pins the id it dialed
  std::optional<KeyBytes> peer_key;  // the key the peer proved
  std::string failure;               // why the peer was refused, when it was
};

// Joins a GnuTLS session to its ngtcp2 connection: ngtcp2's glue finds `ref` through the
// session's user pointer, and the certificate check finds `check` through `ref.user_data`.
struct TlsLink {
  TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;
  ngtcp2_crypto_conn_ref ref;
  ngtcp2_conn* conn = nullptr;
  PeerCheck check;
};

// A session for `link`: the server offers `alpns` and requires a client key; a client offers
// its one protocol and checks the server key against `link.check.expected`.
[[nodiscard]] std::expected<gnutls_session_t, std::string> make_session(
    const TlsIdentity& identity, bool server, const std::vector<std::string>& alpns, TlsLink& link);

// The protocol identifier the handshake agreed on, empty before.
std::string selected_alpn(gnutls_session_t session);

}  // namespace yav::quic::detail
