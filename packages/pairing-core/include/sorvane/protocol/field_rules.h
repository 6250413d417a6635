// The field rules of the phone protocol: the checks that every text and number
// crossing the phone boundary must pass, each one a named predicate, plus the
// check of one planned decision and of one batch.
//
// Requests apply them after reading (see messages.h); the reply builders
// (replies.h), the media and playback routes and the workspace apply the same
// rules to what leaves the desktop, so one definition serves both directions.
//
// Length measures, used by name below:
//   bytes         - the length of the UTF-8 encoding;
//   UTF-16 units  - characters up to U+FFFF count 1, characters above count 2;
//   characters    - Unicode scalar values.
// Texts from the JSON reader are always valid UTF-8. A text that is not valid
// UTF-8 (it can only come from elsewhere, e.g. a file name read from disk) is
// refused by every text rule and by clean_folder_name, never measured loosely.
//
// Thread-safety: every function is pure; any thread may call any of them at
// any time. The predicates allocate nothing; clean_folder_name allocates only
// its result; the batch check allocates its two sets of seen ids per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/protocol/records.h"

namespace sorvane::protocol {

// The largest integer a phone's JavaScript number holds exactly: 2^53 - 1.
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991ULL;

// Most operations one batch may carry.
inline constexpr std::size_t kMaxBatchOperations = 1000;

// --- Text measures ---------------------------------------------------------

// The UTF-16 length of `text`, or none when `text` is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text);

// The number of Unicode scalar values in `text`, or none when `text` is not
// valid UTF-8.
std::optional<std::size_t> char_count(std::string_view text);

// --- Text rules --------------------------------------------------------------

// 1 to 256 bytes of A-Z a-z 0-9 "-" "." ":" "_"; no ".." anywhere; not
// starting with "."; not starting with an ASCII letter followed by ":" (so an
// id never looks like a drive letter or a URL scheme).
bool is_opaque_id(std::string_view text);

// 1 to 128 bytes of the opaque id alphabet; ".." and a leading "." are allowed.
bool is_source_id(std::string_view text);

// 1 to 2048 UTF-16 units; no character below U+0020 and no U+007F.
bool free_text(std::string_view text);

// 1 to 256 UTF-16 units; no character below U+0020 and no U+007F.
bool short_text(std::string_view text);

// 1 to 128 UTF-16 units; no character below U+0020 and no U+007F; not exactly
// "." or ".."; no "/" and no "\". Nothing is trimmed.
bool is_display_name(std::string_view text);

// A new folder name: white space (the Unicode White_Space property) trimmed
// from both ends, then 1 to 100 characters, no leading ".", no "/" or "\",
// nothing below U+0020 and nothing from U+007F to U+009F. Answers the trimmed
// copy, or none when any step fails.
std::optional<std::string> clean_folder_name(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.mmmZ": a real Gregorian date
// (years 0000 to 9999), hours 00-23, minutes and seconds 00-59, upper-case
// "T" and "Z" only.
bool is_utc_timestamp(std::string_view text);

// "big_videos", "screenshots", or "month:YYYY-MM" with a month 01 to 12.
bool is_pile_id(std::string_view text);

// --- Number rules ------------------------------------------------------------

// 0 to 2^53 - 1.
bool is_safe_integer(std::uint64_t value);

// 1 to 100.
bool is_page_limit(std::uint32_t value);

// None, or -840 to 840 minutes.
bool is_utc_offset(std::optional<std::int32_t> minutes);

// --- Record rules ------------------------------------------------------------

// One decision as a phone may send it, tested in this order: the image's source
// kind is computer; its source id passes is_source_id; the image id passes
// is_opaque_id; the revision is 1 to 2^53 - 1; expectedImageRevision passes
// short_text; the destination is none, or a folder with an opaque id and the
// action is keep.
bool canonical_decision(const PendingDecision& decision);

// One batch as a phone may send it: id and session id opaque; source kind
// computer with a valid source id; expectedSessionRevision a safe integer;
// confirmedAt a UTC timestamp; 1 to 1000 operations, each with an opaque id, a
// canonical decision whose action is not skip and whose image belongs to the
// batch's source, and no operation id or image id seen earlier in the batch.
// Runs in time linear in the number of operations.
bool canonical_batch(const ApplyBatch& batch);

}  // namespace sorvane::protocol
