// BrowseError: the folder browser's one error enumeration, shared by scanning,
// paging, preview sources, preview decoding and video posters. Each kind has
// one fixed message that the desktop workspace shows to the user; the cause of
// an underlying failure is never carried along.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvane::browser {

// The value of each kind is its fixed position; it travels as one byte.
enum class BrowseError : std::uint8_t {
  FolderUnavailable = 0,
  TooLarge = 1,
  TooManyFolders = 2,
  Unsupported = 3,
  Unreadable = 4,
  NoVideoFrame = 5,
};

// The fixed message of one kind.
constexpr std::string_view browse_error_message(BrowseError error) {
  switch (error) {
    case BrowseError::FolderUnavailable:
      return "Folder access is unavailable. Choose the folder again.";
    case BrowseError::TooLarge:
      return "This image exceeds the preview size limit.";
    case BrowseError::TooManyFolders:
      return "Eight folders are already open. Remove access to one before choosing another.";
    case BrowseError::Unsupported:
      return "This image cannot be previewed. Supported formats are JPEG, PNG and WebP.";
    case BrowseError::Unreadable:
      return "This item could not be read safely. Rescan the folder or choose it again.";
    case BrowseError::NoVideoFrame:
      return "This video has no preview frame on this computer.";
  }
  return "Folder access is unavailable. Choose the folder again.";
}

}  // namespace sorvane::browser
