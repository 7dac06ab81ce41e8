#pragma once

// Runs of memory for pools of fixed-size buffers that live as long as the pool: each run is
// aligned to a huge page and advised to be backed by huge pages where the system allows, so that
// filling it costs one page fault per 2 MiB rather than one per 4 KiB. A page fault is dear (the
// system zeroes the page, and on a virtual machine each fault may also leave the guest), so pools
// keep the runs they use rather than hand memory back and fault it in again, and give back only
// the runs that have stayed unused for a while.

#include <cstddef>

namespace yav::base {

// The size and alignment of a huge page, and of the runs pools make.
inline constexpr std::size_t kHugeRunBytes = 2u << 20;

// Maps `bytes` of address space aligned to kHugeRunBytes. It takes memory only as its pages are
// first touched, and none is set aside against the system's commit limit, so a pool may map all
// it could ever hold at once. Null when the address space cannot be had.
[[nodiscard]] void* map_run(std::size_t bytes);

// Faults in every page of [base, base + bytes), a part of a run, by touching it. The faults
// lock only the run's own mapping; a populate call would hold the process's address-space lock
// while the system zeroes every page, and stall each other thread's mmap, munmap or page fault
// behind it for milliseconds.
void fault_in(void* base, std::size_t bytes) noexcept;

// Gives the pages of [base, base + bytes), a part of a run, back to the system while keeping the
// address space: the next touch finds fresh zeroed pages.
void drop_pages(void* base, std::size_t bytes) noexcept;

// Gives back a run that map_run made, with the same size.
void unmap_run(void* base, std::size_t bytes) noexcept;

}  // namespace yav::base
