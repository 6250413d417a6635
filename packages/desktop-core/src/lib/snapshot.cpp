/*
 * Records a file's identity, size, times and content digest, and later tells whether the file is
 * still the same. A snapshot is taken through one open descriptor, with the status read before and
 * after hashing. It can be encoded as text, decoded against a folder and a relative path, and
 * passed to revalidate, which takes a new snapshot and compares the two. Timestamps from the file
 * system pass through normalize_time first, so that equal moments compare equal.
 */
#include "sorvane/desktop/snapshot.h"

#include <limits>
#include <mutex>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/hashing.h"

namespace sorvane {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kMaxNanos = 999'999'999;
constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Guards hash_hook, which may be set on one thread while another takes a snapshot.
std::mutex hook_mutex;
std::function<void(std::string_view)> hash_hook;

void run_hash_hook(std::string_view relative_path) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mutex);
    // Copied under the lock but called after its release, so a hook may itself replace the hook
    // without deadlocking.
    hook = hash_hook;
  }
  if (hook) hook(relative_path);
}

std::unexpected<SafetyError> io(IoError error) { return std::unexpected(SafetyError::io(std::move(error))); }
std::unexpected<SafetyError> fail(SafetyErrorKind kind) { return std::unexpected(SafetyError(kind)); }

IoError invalid_timestamp() { return IoError::custom(IoError::Kind::InvalidData, "invalid timestamp"); }

// Both absent, or both present and equal.
bool same_created(const std::optional<FileTime>& a, const std::optional<FileTime>& b) { return a == b; }

// One or more decimal digits after an optional single "+"; leading zeros allowed.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes; a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<FileTime> parse_time(std::string_view secs_text, std::string_view nanos_text) {
  auto secs = parse_number(secs_text);
  auto nanos = parse_number(nanos_text);
  // The limit on seconds keeps the cast to a signed value from turning negative; the limit on
  // nanoseconds keeps the fraction below one second.
  if (!secs || !nanos || *secs > kMaxSeconds || *nanos > kMaxNanos) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(*secs), static_cast<std::uint32_t>(*nanos)};
}

}  // namespace

// ---- Value --------------------------------------------------------------------------

bool FileSnapshot::same_file_as(const FileSnapshot& other) const {
  // Root and relative path are left out on purpose of the comparison: it concerns the file, not
  // where it is found. A missing creation time equals only another missing one.
  return size == other.size && modified == other.modified && same_created(created, other.created) &&
         digest == other.digest && device == other.device && inode == other.inode;
}

std::string FileSnapshot::content_digest() const { return hex_lower(std::span<const std::uint8_t>(digest)); }

// Writes seven fields split by ';': size, modified seconds, modified nanoseconds, created, device,
// inode, digest. For example, "12;5;7;-;1;2;" followed by 64 hex digits. Times before 1970 do not
// survive the trip, because the number format has no minus sign: a modified time becomes "0;0" and
// a created time "-". Root and path are not written.
std::string FileSnapshot::encode() const {
  std::string out = std::to_string(size);
  out += ';';
  if (modified.secs < 0) {
    out += "0;0";
  } else {
    out += std::to_string(modified.secs) + ";" + std::to_string(modified.nanos);
  }
  out += ';';
  if (!created || created->secs < 0) {
    out += '-';
  } else {
    out += std::to_string(created->secs) + "." + std::to_string(created->nanos);
  }
  out += ';' + std::to_string(device) + ';' + std::to_string(inode) + ';' + content_digest();
  return out;
}

std::expected<FileSnapshot, SafetyError> FileSnapshot::decode(std::string root, std::string relative_path,
                                                              std::string_view text) {
  const auto refuse = fail(SafetyErrorKind::ChangedSinceReview);

  std::vector<std::string_view> fields;
  // Empty fields are kept, so an empty text yields one field and a trailing ';' adds an eighth;
  // the count check refuses both.
  for (size_t start = 0;;) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() != 7) return refuse;

  std::optional<FileTime> created;
  if (fields[3] != "-") {
    // Splits at the first dot. A second dot would land in the nanoseconds part, where parse_number
    // refuses it as a non-digit.
    size_t dot = fields[3].find('.');
    if (dot == std::string_view::npos) return refuse;
    created = parse_time(fields[3].substr(0, dot), fields[3].substr(dot + 1));
    if (!created) return refuse;
  }
  auto modified = parse_time(fields[1], fields[2]);
  if (!modified) return refuse;

  // 64 hex digits make 32 bytes; both lengths are checked before the bytes are copied into the
  // digest, as that copy has no bound of its own.
  if (fields[6].size() != 64) return refuse;
  auto digest_bytes = hex_decode(fields[6]);
  if (!digest_bytes || digest_bytes->size() != 32) return refuse;

  auto size = parse_number(fields[0]);
  auto device = parse_number(fields[4]);
  auto inode = parse_number(fields[5]);
  if (!size || !device || !inode) return refuse;

  FileSnapshot snapshot;
  snapshot.root = std::move(root);
  snapshot.relative_path = std::move(relative_path);
  std::copy(digest_bytes->begin(), digest_bytes->end(), snapshot.digest.begin());
  snapshot.device = *device;
  snapshot.inode = *inode;
  snapshot.created = created;
  snapshot.size = *size;
  snapshot.modified = *modified;
  return snapshot;
}

// ---- Metadata -------------------------------------------------------------------------

std::optional<FileTime> normalize_time(fsops::RawTime raw) {
  std::int64_t secs = raw.secs;
  std::int64_t nanos = raw.nanos;
  // Times before 1970 may come as a non-positive second with a negative fraction.
  if (secs <= 0 && secs > std::numeric_limits<std::int64_t>::min() && nanos >= -999'999'999 && nanos <= -1) {
    // Borrows one second to make the fraction positive: 0 s and -1 ns become -1 s and 999999999
    // ns. The smallest possible second is excluded above because subtracting from it would
    // overflow. A positive second with a negative fraction is not adjusted and fails the range
    // check below.
    secs -= 1;
    nanos += kNanosPerSecond;
  }
  if (nanos < 0 || nanos > static_cast<std::int64_t>(kMaxNanos)) return std::nullopt;
  return FileTime{secs, static_cast<std::uint32_t>(nanos)};
}

std::expected<MetadataSignature, IoError> metadata_signature(const fsops::FileStatus& status) {
  auto modified = normalize_time(status.modified);
  if (!modified) return std::unexpected(invalid_timestamp());
  MetadataSignature signature;
  signature.modified = *modified;
  signature.size = status.size;
  // An unusable creation time counts as absent, whereas an unusable modified time fails the whole
  // signature.
  if (status.created) signature.created = normalize_time(*status.created);
  return signature;
}

void set_snapshot_hash_hook_for_test(std::function<void(std::string_view relative_path)> hook) {
  std::lock_guard lock(hook_mutex);
  hash_hook = std::move(hook);
}

// ---- Snapshots through an opened folder ----------------------------------------------

std::expected<FileSnapshot, SafetyError> AuthorizedFolder::snapshot(std::string_view relative_path) const {
  if (auto resolved = resolve_existing(relative_path); !resolved) return std::unexpected(resolved.error());
  auto fd = open_confined_regular_file(relative_path);
  if (!fd) return std::unexpected(fd.error());

  // Both statuses and the hash use this descriptor rather than the path, so they describe one file
  // even if the path is pointed at another meanwhile.
  auto before = fsops::status_fd(fd->get());
  if (!before) return io(before.error());
  if (before->type != fsops::EntryType::RegularFile) return fail(SafetyErrorKind::NotAFile);

  auto digest = hashing::hash_file(fd->get(), before->size);
  if (!digest) return io(digest.error());
  // Runs between the hashing and the second status, so a test can change the file in exactly that
  // window and see it detected.
  run_hash_hook(relative_path);

  auto after = fsops::status_fd(fd->get());
  if (!after) return io(after.error());

  auto first = metadata_signature(*before);
  if (!first) return io(first.error());
  auto second = metadata_signature(*after);
  if (!second) return io(second.error());
  // A write while the content was read would otherwise yield a digest of
  // neither the old nor the new file.
  if (first->size != second->size || first->modified != second->modified ||
      !same_created(first->created, second->created)) {
    return fail(SafetyErrorKind::ChangedSinceReview);
  }

  FileSnapshot snapshot;
  snapshot.root = root_;
  snapshot.relative_path = std::string(relative_path);
  std::copy(digest->begin(), digest->end(), snapshot.digest.begin());
  snapshot.device = after->device;
  snapshot.inode = after->inode;
  snapshot.created = second->created;
  snapshot.size = second->size;
  snapshot.modified = second->modified;
  return snapshot;
}

// A rename leaves content, modified time and inode alone, so the previous digest is reused without
// reading the file when size, times, device and inode all match. Any difference leads to a full
// snapshot instead. The result carries the new path.
std::expected<FileSnapshot, SafetyError> AuthorizedFolder::snapshot_after_rename(
    std::string_view relative_path, const FileSnapshot& previous) const {
  {
    if (auto resolved = resolve_existing(relative_path); !resolved) return std::unexpected(resolved.error());
    auto fd = open_confined_regular_file(relative_path);
    if (!fd) return std::unexpected(fd.error());
    auto status = fsops::status_fd(fd->get());
    if (!status) return io(status.error());

    auto modified = normalize_time(status->modified);
    if (!modified) return io(invalid_timestamp());
    std::optional<FileTime> created = status->created ? normalize_time(*status->created) : std::nullopt;

    if (status->size == previous.size && *modified == previous.modified && same_created(created, previous.created) &&
        status->device == previous.device && status->inode == previous.inode) {
      FileSnapshot snapshot;
      snapshot.root = root_;
      snapshot.relative_path = std::string(relative_path);
      snapshot.digest = previous.digest;
      snapshot.device = status->device;
      snapshot.inode = status->inode;
      snapshot.created = created;
      snapshot.size = status->size;
      snapshot.modified = *modified;
      return snapshot;
    }
  }  // The descriptor is closed before the full snapshot opens its own.
  return snapshot(relative_path);
}

std::expected<std::string, SafetyError> AuthorizedFolder::revalidate(const FileSnapshot& expected) const {
  // Checked first, before any file is touched: a snapshot from another root must not be compared
  // with a file that happens to have the same relative path here.
  if (!fsops::paths_equal(expected.root, root_)) return fail(SafetyErrorKind::OutsideAuthorizedFolder);
  // Reads and hashes the whole file again, so a content change is caught even when size and times
  // were kept.
  auto fresh = snapshot(expected.relative_path);
  if (!fresh) return std::unexpected(fresh.error());
  if (!fresh->same_file_as(expected)) return fail(SafetyErrorKind::ChangedSinceReview);
  // Resolved anew after the comparison; the caller receives this path, or the error if it no
  // longer resolves.
  return resolve_existing(expected.relative_path);
}

std::expected<void, SafetyError> AuthorizedFolder::verify_unchanged(const FileSnapshot& expected) const {
  auto resolved = revalidate(expected);
  if (!resolved) return std::unexpected(resolved.error());
  return {};
}

std::expected<FileSnapshot, SafetyError> AuthorizedFolder::decode_snapshot(std::string_view relative_path,
                                                                           std::string_view text) const {
  // The text holds no location, so this folder's root is filled in, which lets the result pass the
  // root check in revalidate.
  return FileSnapshot::decode(root_, std::string(relative_path), text);
}

}  // namespace sorvane
