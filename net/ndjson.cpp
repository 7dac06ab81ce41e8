#include "net/ndjson.hpp"

namespace yav::net {

void NdjsonBuffer::keep(std::string_view rest) {
  if (oversized_) return;
  if (partial_.size() + rest.size() > kMaxNdjsonLineLen) {
    oversized_ = true;
    std::string().swap(partial_);  // give the memory of the dropped line back
    return;
  }
  partial_.append(rest);
}

}  // namespace yav::net
