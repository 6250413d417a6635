// validate_filename: the one rule that decides whether a byte string is a safe
// single name for a file or folder inside an opened folder.
//
// A name is accepted when it is exactly one normal path component; holds none
// of NUL " * / : < > ? \ | and no control character below U+0020; does not end
// in a space or a full stop; and its stem (the text before the first ".",
// upper-cased in ASCII only) is not a reserved device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, and COM/LPT followed by a superscript one, two or three).
// Invalid UTF-8 is read as U+FFFD, which is itself allowed. There is no length
// limit here.
//
// Thread-safety: a pure function.
#pragma once

#include <expected>
#include <string_view>

#include "sorvane/desktop/safety.h"

namespace sorvane {

// Nothing when `name` is acceptable; SafetyError::InvalidFilename otherwise
// (every refusal is the same error).
std::expected<void, SafetyError> validate_filename(std::string_view name);

}  // namespace sorvane
