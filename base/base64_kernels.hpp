#pragma once

// The wide loops under base64.hpp, one per instruction set, each taken only where the processor
// has it. Each handles whole blocks from the front of its input and stops where it can go no
// further; the plain code does the rest and has the last word on every error.

#include <cstddef>
#include <cstdint>

namespace yav::base::b64_kernels {

[[nodiscard]] bool has_avx2();
// AVX-512 with its byte and byte-permute (VBMI) instructions.
[[nodiscard]] bool has_vbmi();

// Encode blocks of 24 (AVX2) or 48 (VBMI) bytes into 32 or 64 symbols at `out`. AVX2 may read 4
// bytes past a block, so it stops while 28 bytes are left; VBMI reads only the block. Give the
// bytes consumed.
std::size_t encode_avx2(char* out, const std::uint8_t* in, std::size_t n);
std::size_t encode_vbmi(char* out, const std::uint8_t* in, std::size_t n);

// Decode blocks of 32 (AVX2) or 64 (VBMI) symbols into 24 or 48 bytes at `out`, while a whole
// block remains and `room` holds what is stored: AVX2 stores 32 bytes per block, VBMI exactly 48.
// Each stops before the first block that holds anything but symbols (padding included). Give the
// characters consumed.
std::size_t decode_avx2(std::uint8_t* out, std::size_t room, const char* in, std::size_t n);
std::size_t decode_vbmi(std::uint8_t* out, std::size_t room, const char* in, std::size_t n);

}  // namespace yav::base::b64_kernels
