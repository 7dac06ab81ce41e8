#include "base/memory_run.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace yav::base {

void* map_run(std::size_t bytes, bool fault_in) {
  const std::size_t padded = bytes + kHugeRunBytes;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugeRunBytes - 1) & ~(kHugeRunBytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + padded;
  if (end > aligned + bytes) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  }
  void* base = reinterpret_cast<void*>(aligned);
  (void)::madvise(base, bytes, MADV_HUGEPAGE);  // advice only: plain pages work as well
  if (!fault_in) return base;
#ifdef MADV_POPULATE_WRITE
  if (::madvise(base, bytes, MADV_POPULATE_WRITE) == 0) return base;
#endif
  auto* bytes_at = static_cast<volatile std::uint8_t*>(base);
  for (std::size_t at = 0; at < bytes; at += 4096) bytes_at[at] = 0;
  return base;
}

void unmap_run(void* base, std::size_t bytes) noexcept { ::munmap(base, bytes); }

}  // namespace yav::base
