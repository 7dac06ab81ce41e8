#pragma once

// Runs of memory for pools of fixed-size buffers that live as long as the pool: each run is
// aligned to a huge page and advised to be backed by huge pages where the system allows, so that
// filling it costs one page fault per 2 MiB rather than one per 4 KiB. A page fault is dear (the
// system zeroes the page, and on a virtual machine each fault may also leave the guest), so pools
// keep their runs rather than hand memory back and fault it in again.

#include <cstddef>

namespace yav::base {

// The size and alignment of a huge page, and of the runs pools make.
inline constexpr std::size_t kHugeRunBytes = 2u << 20;

// Maps `bytes` (at most a few runs' worth is the intended use) aligned to kHugeRunBytes; with
// `fault_in`, every page is faulted in before it returns. Null when there is no memory.
[[nodiscard]] void* map_run(std::size_t bytes, bool fault_in);

// Gives back a run that map_run made, with the same size.
void unmap_run(void* base, std::size_t bytes) noexcept;

}  // namespace yav::base
