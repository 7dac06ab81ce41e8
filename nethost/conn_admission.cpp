#include "nethost/conn_admission.hpp"

namespace yav::nethost {

ConnTicket::ConnTicket(ConnTicket&& other) noexcept
    : admission_(std::move(other.admission_)),
      address_(other.address_),
      unproven_(std::exchange(other.unproven_, false)) {}

ConnTicket& ConnTicket::operator=(ConnTicket&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::move(other.admission_);
    address_ = other.address_;
    unproven_ = std::exchange(other.unproven_, false);
  }
  return *this;
}

ConnTicket::~ConnTicket() { release(); }

void ConnTicket::proven() {
  if (!admission_ || !unproven_) return;
  unproven_ = false;
  admission_->mark_proven();
}

void ConnTicket::release() {
  if (!admission_) return;
  admission_->release(address_, unproven_);
  admission_.reset();
  unproven_ = false;
}

std::expected<ConnTicket, std::string_view> ConnAdmission::admit(const quic::SocketAddr& from) {
  const ConnTicket::AddressKey address{from.v6, from.ip};
  std::lock_guard lock(mutex_);
  if (conns_ >= limits_.max_conns) return std::unexpected(kRefusedTooMany);
  auto held = per_address_.find(address);
  if (held != per_address_.end() && held->second >= limits_.max_per_address) {
    return std::unexpected(kRefusedTooManyFromAddress);
  }
  if (unproven_ >= limits_.max_unproven) return std::unexpected(kRefusedTooManyUnproven);
  ++conns_;
  ++unproven_;
  ++per_address_[address];
  return ConnTicket(shared_from_this(), address);
}

ConnAdmission::Counts ConnAdmission::counts() {
  std::lock_guard lock(mutex_);
  return Counts{conns_, unproven_, per_address_.size()};
}

void ConnAdmission::release(const ConnTicket::AddressKey& address, bool unproven) {
  std::lock_guard lock(mutex_);
  --conns_;
  if (unproven) --unproven_;
  auto held = per_address_.find(address);
  if (held != per_address_.end() && --held->second == 0) per_address_.erase(held);
}

void ConnAdmission::mark_proven() {
  std::lock_guard lock(mutex_);
  --unproven_;
}

}  // namespace yav::nethost
