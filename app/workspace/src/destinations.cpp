/*
 * Translates between subfolder names and the ids that stand for them, and lists the subfolders
 * that can be chosen as destinations. A name that already qualifies as an id is used as it is;
 * others are written as "x-" followed by the hex of their bytes, and reading an id reverses this.
 * Listing goes from directory names to ids, and the offered list is then narrowed to names that
 * display whole. An id coming back is turned into a name and checked against the disk before it
 * counts as an existing folder.
 */
#include "sorvane/workspace/destinations.h"

#include <cstdint>

#include "sorvane/base/text.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/safe_names.h"
#include "sorvane/protocol/field_rules.h"

namespace sorvane::workspace::bridge {
namespace {

constexpr std::string_view kEncodedPrefix = "x-";

// One plain folder name: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The byte length of the UTF-8 sequence led by `lead` (the text is valid).
std::size_t sequence_length(unsigned char lead) {
  // Holds only at the start of a sequence: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4, but a
  // continuation byte would be given a wrong length.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The decoded form of an "x-" id, when it has one.
std::optional<std::string> decode(std::string_view id) {
  // The prefix is two characters and each byte takes two hex digits, so an encoded id has an even
  // length: "x-a" is turned away here by its length of 3.
  if (!id.starts_with(kEncodedPrefix) || id.size() % 2 != 0) return std::nullopt;
  auto bytes = hex_decode(id.substr(kEncodedPrefix.size()));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<std::string> destination_id(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  // A name that itself begins with "x-" is encoded too, or it could be mistaken for an encoded id:
  // "x-a" becomes "x-782d61".
  if (protocol::is_opaque_id(name) && !name.starts_with(kEncodedPrefix)) return std::string(name);
  std::string id = std::string(kEncodedPrefix) + hex_lower(name);
  // The encoded form has to meet the id rules as well; a name whose hex form does not gets no id.
  if (!protocol::is_opaque_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string> destination_name(std::string_view id) {
  // Decoding comes before the literal reading because an encoded id passes is_opaque_id too; the
  // other way round, "x-782d61" would come back as itself instead of "x-a".
  if (auto decoded = decode(id)) {
    // The encoder writes the "x-" form for every name that is not an opaque id
    // and for every name beginning with "x-"; only those decode.
    if (is_valid_utf8(*decoded) && is_plain_name(*decoded) &&
        (!protocol::is_opaque_id(*decoded) || decoded->starts_with(kEncodedPrefix))) {
      return decoded;
    }
  }
  if (protocol::is_opaque_id(id)) return std::string(id);
  return std::nullopt;
}

std::optional<std::string> display_label(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < name.size()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(name[end]));
    // Counts UTF-16 units, where a four-byte sequence takes a surrogate pair. With one unit left
    // such a character does not fit, so the label ends before it and is never cut inside a
    // character.
    const std::size_t width = length == 4 ? 2 : 1;
    if (units + width > kMaxLabelUtf16Units) break;
    units += width;
    end += length;
  }
  const std::string_view label = name.substr(0, end);
  if (!protocol::is_display_name(label)) return std::nullopt;
  return std::string(label);
}

std::vector<DestinationInfo> list_destinations(const AuthorizedFolder& folder) {
  std::vector<DestinationInfo> out;
  auto children = folder.list_child_directories(kSubfolderScanLimit, kSubfolderNameLimit);
  // A folder that cannot be listed gives the same empty result as one without subfolders.
  if (!children) return out;
  for (std::string& name : children->names) {
    if (out.size() == kMaxDestinations) break;
    auto id = destination_id(name);
    // Names without an id are skipped and do not count towards kMaxDestinations.
    if (!id) continue;
    out.push_back(DestinationInfo{std::move(*id), std::move(name)});
  }
  return out;
}

std::vector<protocol::DiscoveredDestination> discovered_destinations(const AuthorizedFolder& folder) {
  std::vector<protocol::DiscoveredDestination> out;
  for (DestinationInfo& info : list_destinations(folder)) {
    if (out.size() == kMaxOfferedDestinations) break;
    auto label = display_label(info.name);
    // A label that was cut short differs from the name, so only folders whose full name can be
    // shown are offered.
    if (!label || *label != info.name) continue;
    out.push_back(protocol::DiscoveredDestination{
        protocol::DestinationRef{protocol::DestinationKind::Folder, std::move(info.id)}, std::move(info.name)});
  }
  return out;
}

std::optional<std::string> validate_new_folder_name(std::string_view proposed) {
  return protocol::clean_folder_name(proposed);
}

std::optional<std::string> existing_destination(const AuthorizedFolder& folder, std::string_view destination_id) {
  auto name = destination_name(destination_id);
  // The plain-name test is repeated because destination_name applies it only to decoded ids, not
  // to ids taken literally.
  if (!name || !is_plain_name(*name) || !validate_filename(*name)) return std::nullopt;
  // Looks the name up beneath the folder's open handle. The answer describes this moment only; the
  // directory can still change before the caller uses the name.
  auto status = fsops::status_beneath(folder.handle(), *name);
  if (!status || status->type != fsops::EntryType::Directory) return std::nullopt;
  return name;
}

}  // namespace sorvane::workspace::bridge
