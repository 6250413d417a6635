// The operating system's random source.
//
// Thread-safety: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "sorvane/base/io_error.h"

namespace sorvane {

// Fills `out` from getrandom(2); fails only when the kernel's source does.
std::expected<void, IoError> fill_random(std::span<std::uint8_t> out);

// The 16 bytes of a random UUID, version 4 (RFC 9562), in its standard
// big-endian byte order with the version and variant bits set.
std::expected<std::array<std::uint8_t, 16>, IoError> uuid_v4_bytes();

// A random UUID, version 4 (RFC 9562), as 36 lowercase characters with hyphens.
std::expected<std::string, IoError> uuid_v4();

}  // namespace sorvane
