#include "base/memory_run.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace yav::base {

void* map_run(std::size_t bytes) {
  const std::size_t padded = bytes + kHugeRunBytes;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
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
  return base;
}

void fault_in(void* base, std::size_t bytes) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* at = static_cast<volatile std::uint8_t*>(base);
  // Where a huge page backs the run, the first touch brings in all of it and the rest cost only
  // a look.
  for (std::size_t offset = 0; offset < bytes; offset += page) at[offset] = 0;
}

void drop_pages(void* base, std::size_t bytes) noexcept {
  (void)::madvise(base, bytes, MADV_DONTNEED);  // private anonymous memory: always frees it
}

void unmap_run(void* base, std::size_t bytes) noexcept { ::munmap(base, bytes); }

}  // namespace yav::base
