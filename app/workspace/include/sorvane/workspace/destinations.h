// Destination subfolders: the immediate subfolders of an opened folder into
// which a reviewed photo can be moved. Phones never see folder names as
// identifiers; every destination travels as an opaque destination id derived
// from the folder name and turned back into the name when a decision or a
// batch names it.
//
// Destination ids, one-to-one with names:
//  - a name that is an opaque id (protocol::is_opaque_id) and does not begin
//    with "x-" is its own id;
//  - any other name is "x-" followed by two lowercase hexadecimal digits per
//    byte of its UTF-8 form (a name beginning with "x-" is always encoded, so
//    a folder named "x-20" never takes the id of a folder named " ");
//  - a name whose encoded form is not an opaque id (too long) has no id and
//    is never a destination.
// destination_name accepts the "x-" form in either case of hexadecimal digits
// and, for ids an older encoder made, an opaque id that does not decode to a
// folder name stands for the folder of that literal name.
//
// Limits: the subfolder listing examines at most 5,000 entries and keeps at
// most 200 names; a folder has at most 100 destinations; at most 32 are
// offered to a phone (only those whose name is its own display label).
//
// Thread-safety: the id, name, label and validation functions are pure; the
// listing functions read the folder through its handle and take no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/protocol/records.h"

namespace sorvane::workspace {

// One destination of an opened folder.
struct DestinationInfo {
  std::string id;    // the destination id
  std::string name;  // the folder name

  friend bool operator==(const DestinationInfo&, const DestinationInfo&) = default;
};

namespace bridge {

inline constexpr std::size_t kSubfolderScanLimit = 5000;
inline constexpr std::size_t kSubfolderNameLimit = 200;
inline constexpr std::size_t kMaxDestinations = 100;
inline constexpr std::size_t kMaxOfferedDestinations = 32;
inline constexpr std::size_t kMaxLabelUtf16Units = 128;

// The destination id of a folder name, or none.
std::optional<std::string> destination_id(std::string_view name);

// The folder name a destination id stands for, or none. The result is always
// a single plain folder name (not empty, not "." or "..", no "/", no NUL) or
// an opaque id.
std::optional<std::string> destination_name(std::string_view id);

// The longest prefix of the name, in whole characters, of at most 128 UTF-16
// units, when that prefix is a display name (protocol::is_display_name);
// otherwise none (also for an empty name or one that is not valid UTF-8).
std::optional<std::string> display_label(std::string_view name);

// The folder's destinations: its subfolders' names (valid UTF-8, not hidden)
// in byte order, each with its id, names without an id left out, cut to 100.
// An unreadable folder gives an empty list.
std::vector<DestinationInfo> list_destinations(const AuthorizedFolder& folder);

// The destinations offered to a phone: those of list_destinations whose name
// is its own display label, at most 32.
std::vector<protocol::DiscoveredDestination> discovered_destinations(const AuthorizedFolder& folder);

// A proposed name for a new subfolder, trimmed of white space, when it has 1
// to 100 characters, does not begin with ".", holds no "/" or "\" and no
// control character (below U+0020, U+007F to U+009F); none otherwise.
std::optional<std::string> validate_new_folder_name(std::string_view proposed);

// The folder name of `destination_id` when it is one plain file name that
// passes validate_filename and names a directory (not a link) directly in
// the opened folder, its status taken beneath the folder's handle without
// following links; none otherwise. Blocking file work; takes no lock.
std::optional<std::string> existing_destination(const AuthorizedFolder& folder, std::string_view destination_id);

}  // namespace bridge
}  // namespace sorvane::workspace
