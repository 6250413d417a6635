// The port file "pairing-port" in the application data folder: the port of
// the pairing service's last successful start, so that the next start (in
// this process or a later one) first tries the port phones last saw.
//
// Format: the port as decimal ASCII digits, no sign, no leading zeros, no
// line end ("54321"). Reading is lenient: white space around the number and
// one leading "+" are accepted; anything unreadable means no remembered port.
//
// Thread-safety: the functions share no state; concurrent writers of one file
// are the caller's business (the pairing host holds its running lock).
// Blocking: read_port_file and write_port_file do file I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/base/io_error.h"

namespace sorvane::pairing {

inline constexpr std::string_view kPortFileName = "pairing-port";

// A file longer than this is not a port file and is not read whole.
inline constexpr std::size_t kMaxPortFileBytes = 4096;

// The remembered port in a port file's text: trimmed of white space at both
// ends, ASCII digits with at most one leading "+", 1 to 65,535. None for an
// empty text, any other character (a "-" included), an overflow and 0.
std::optional<std::uint16_t> parse_remembered_port(std::string_view text);

// Reads the file at `path` whole and parses it; none when the file is
// missing, unreadable, not a regular file (a link is not followed, a FIFO is
// never waited on), larger than kMaxPortFileBytes or unparsable.
std::optional<std::uint16_t> read_port_file(const std::string& path);

// Replaces the file at `path` with one holding the port's decimal digits
// (mode 0600), written beside it under a temporary name and renamed over it,
// so a reader never sees a part of it. A symbolic link at `path` is refused
// (ELOOP), never followed; anything else there is replaced, never opened.
std::expected<void, IoError> write_port_file(const std::string& path, std::uint16_t port);

}  // namespace sorvane::pairing
