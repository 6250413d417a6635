// BLAKE3 hashing of byte strings and files.
//
// Files of 8 MiB and more are hashed with one 8 MiB buffer per call, read
// and compressed by a process-wide pool of worker threads together with the
// calling thread; the digest is the standard BLAKE3 digest whatever the pool
// does.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "sorvane/base/io_error.h"

namespace sorvane::hashing {

using Digest = std::array<std::uint8_t, 32>;
using Key = std::array<std::uint8_t, 32>;

// Files at least this large take the multi-threaded path.
inline constexpr std::uint64_t kLargeFileThreshold = 8'388'608;

// Unkeyed and keyed BLAKE3 of a byte string (single-threaded).
Digest blake3(std::span<const std::uint8_t> bytes);
Digest blake3(std::string_view bytes);
Digest blake3_keyed(const Key& key, std::span<const std::uint8_t> bytes);
Digest blake3_keyed(const Key& key, std::string_view bytes);

// Unkeyed (or keyed) BLAKE3 of `bytes` with the chunk work spread over the
// worker pool; equal to blake3()/blake3_keyed() for every input.
Digest blake3_parallel(std::span<const std::uint8_t> bytes);
Digest blake3_keyed_parallel(const Key& key, std::span<const std::uint8_t> bytes);

// Hashes the content of `fd` from its current position to its end. `size` is
// the size the caller last saw; it only picks the strategy (64 KiB reads below
// kLargeFileThreshold; at or above it one 8 MiB buffer, whose 512 KiB pieces a
// file that can seek has read with pread and hashed by several threads at
// once, the first piece that comes back short being the end; another
// descriptor fills the buffer in order and hashes it on several threads). A
// read interrupted by a signal is repeated; any other read error is returned
// (the first in file order). After a digest the position is at the end.
std::expected<Digest, IoError> hash_file(int fd, std::uint64_t size);

// Starts the worker pool (one thread per hardware thread, living until the
// process exits; threads the system refuses to start are left out, and with
// none every hash runs on its calling thread) and settles the SIMD choice of
// the BLAKE3 sources;
// call once before threads are started (later calls do nothing). Every other
// function calls it on first use.
void initialize();

}  // namespace sorvane::hashing
