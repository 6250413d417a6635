// ScanJob::run: one pass over a folder's own directory entries; see
// folder_browser.h.
//
// Confinement: every status read is by a name the listing itself returned,
// relative to the folder's open directory handle, without following a final
// link. Such a name is one component that is never "." or "..", so the read
// cannot leave the folder. No entry is ever opened, so a FIFO cannot block
// the scan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "sorvane/base/text.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/media_ids.h"

namespace sorvane::browser {
namespace {

// Owns a directory stream.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// A fresh stream over the directory `dirfd` names, with its own position, so
// the shared handle is never moved.
DIR* open_stream(int dirfd) {
  UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  DIR* dir = ::fdopendir(fd.get());
  if (dir != nullptr) (void)fd.release();
  return dir;
}

// Whole seconds since 1970 of a status's modification time; nothing when the
// system gave none or the time lies before 1970.
std::optional<std::int64_t> modified_of(const struct statx& status) {
  if ((status.stx_mask & STATX_MTIME) == 0) return std::nullopt;
  if (status.stx_mtime.tv_sec < 0 || status.stx_mtime.tv_nsec > 999'999'999u) return std::nullopt;
  return status.stx_mtime.tv_sec;
}

// ---- Reading a batch of names, and taking their status on a few threads ----------

// Names read (and statuses taken) per batch: bounds the memory a batch holds
// whatever the limits, while keeping thread start-up rare.
constexpr std::size_t kBatchEntries = 8192;
// Threads taking status at once (the calling thread included).
constexpr unsigned kMaxWorkers = 4;
// Entries below which one more thread is not worth starting.
constexpr std::size_t kMinEntriesPerWorker = 512;

// What the status and name of one entry decide.
enum class Outcome : std::uint8_t {
  Skipped,  // counts as skipped
  Ignored,  // directories and unsupported names: not counted
  Kept,     // `entry` is filled in
};

struct Candidate {
  std::uint32_t name_offset = 0;  // in Batch::names; the name is followed by a NUL
  std::uint32_t name_size = 0;
  Outcome outcome = Outcome::Ignored;
  bool exact = true;  // the name is valid UTF-8, so entry.name is its bytes
  ImageEntry entry;
};

// The names of one batch in directory order, packed into one buffer so that
// reading them costs no allocation per entry.
struct Batch {
  std::string names;
  std::vector<Candidate> candidates;

  void clear() {
    names.clear();
    candidates.clear();
  }
  std::string_view name_of(const Candidate& candidate) const {
    return std::string_view(names).substr(candidate.name_offset, candidate.name_size);
  }
  const char* c_name_of(const Candidate& candidate) const { return names.c_str() + candidate.name_offset; }
};

// Why a batch ended.
enum class BatchEnd : std::uint8_t {
  Full,    // it holds `batch_size` names; more may follow
  Done,    // the listing ended
  Limit,   // the looked-at limit was reached and another entry follows
  Failed,  // reading the next entry failed (that failure is not in the batch)
};

// Reads up to `batch_size` names (never "." or "..") into `batch`, and never
// more than `remaining` (how many entries may still be looked at); when that
// many were read, reads one more entry to tell Done from Limit. After a
// failed read the stream may be read on: the C library asks the system again
// from the same place.
BatchEnd read_batch(DIR* stream, Batch& batch, std::size_t batch_size, std::uint64_t remaining,
                    const ScanOptions& options) {
  if (batch.candidates.capacity() < batch_size) batch.candidates.reserve(batch_size);
  for (;;) {
    errno = 0;
    const int injected = options.read_error_for_test ? options.read_error_for_test() : 0;
    if (injected != 0) errno = injected;
    const dirent* entry = injected != 0 ? nullptr : ::readdir(stream);
    if (entry == nullptr && errno == 0) return BatchEnd::Done;
    if (entry != nullptr) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
    }
    if (batch.candidates.size() >= remaining) return BatchEnd::Limit;
    if (entry == nullptr) return BatchEnd::Failed;
    const std::string_view name(entry->d_name);
    Candidate& candidate = batch.candidates.emplace_back();
    candidate.name_offset = static_cast<std::uint32_t>(batch.names.size());
    candidate.name_size = static_cast<std::uint32_t>(name.size());
    batch.names.append(name);
    batch.names.push_back('\0');
    if (batch.candidates.size() >= batch_size) return BatchEnd::Full;
  }
}

// Takes an entry's status and decides what it is. Safe to call from several
// threads at once for distinct candidates when no test hook is set (the
// hooks are called as given, so with a hook it runs on one thread).
struct Classifier {
  int dirfd;
  const ScanOptions* options;
  const hashing::Key* key;
  const std::string* folder_id;

  void classify(const Batch& batch, Candidate& candidate) const {
    const std::string_view name = batch.name_of(candidate);
    if (options->before_status_for_test) options->before_status_for_test(name);
    struct statx status {};
    if (::statx(dirfd, batch.c_name_of(candidate), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_SIZE | STATX_MTIME, &status) != 0 ||
        (status.stx_mask & STATX_TYPE) == 0) {
      candidate.outcome = Outcome::Skipped;
      return;
    }
    if (S_ISDIR(status.stx_mode)) {
      candidate.outcome = Outcome::Ignored;
      return;
    }
    if (!S_ISREG(status.stx_mode)) {
      candidate.outcome = Outcome::Skipped;  // links, FIFOs, sockets, devices
      return;
    }
    if (!supported(name)) {
      candidate.outcome = Outcome::Ignored;
      return;
    }
    // A supported name has an extension; the video test needs only that.
    std::string_view extension;
    const bool is_video = path_extension(name, extension) && video::is_video_extension(extension);
    if (!is_video && status.stx_size > options->max_photo_bytes) {
      candidate.outcome = Outcome::Skipped;
      return;
    }
    candidate.exact = is_valid_utf8(name);
    candidate.entry.modified = modified_of(status);
    candidate.entry.id =
        options->image_id_for_test ? options->image_id_for_test(name) : image_id(*key, *folder_id, name);
    candidate.entry.name = candidate.exact ? std::string(name) : utf8_lossy(name);
    candidate.entry.size = status.stx_size;
    candidate.entry.is_video = is_video;
    candidate.outcome = Outcome::Kept;
  }

  void classify_range(Batch& batch, std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i) classify(batch, batch.candidates[i]);
  }
};

// Classifies every candidate of `batch`, on up to `workers` threads over
// consecutive ranges (the calling thread takes the first). Every thread is
// joined before this returns; a failure on another thread (only running out
// of memory) is caught there and thrown again here, as it would have been
// on this thread. A thread that cannot be started leaves its range to this
// thread.
void classify_all(const Classifier& classifier, Batch& batch, unsigned workers) {
  const std::size_t count = batch.candidates.size();
  const std::size_t threads =
      std::min<std::size_t>(workers, std::max<std::size_t>(1, count / kMinEntriesPerWorker));
  if (threads <= 1) {
    classifier.classify_range(batch, 0, count);
    return;
  }
  const std::size_t share = (count + threads - 1) / threads;
  // Declared before the threads, so that every thread is joined before the
  // place it reports to goes away, even while an exception unwinds.
  std::array<std::exception_ptr, kMaxWorkers> failures{};
  std::array<std::jthread, kMaxWorkers> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(count, t * share);
    const std::size_t end = std::min(count, begin + share);
    try {
      pool[t] = std::jthread([&classifier, &batch, &failures, t, begin, end] {
        try {
          classifier.classify_range(batch, begin, end);
        } catch (...) {
          failures[t] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      classifier.classify_range(batch, begin, end);
    }
  }
  classifier.classify_range(batch, 0, std::min(count, share));
  for (std::jthread& thread : pool) {
    if (thread.joinable()) thread.join();
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// A name's first 12 bytes as two numbers whose order is the bytes' order
// (enough to tell apart typical camera names such as IMG_123456.jpg);
// names shorter than that are padded with zero bytes, which no name holds,
// so a shorter name still comes first.
constexpr std::size_t kPrefixBytes = 12;

struct SortKey {
  std::uint64_t high;    // bytes 0-7, big-endian
  std::uint32_t low;     // bytes 8-11, big-endian
  std::uint32_t position;  // in directory order
};

SortKey sort_key(std::string_view name, std::size_t position) {
  unsigned char bytes[kPrefixBytes] = {};
  std::memcpy(bytes, name.data(), std::min(name.size(), kPrefixBytes));
  std::uint64_t high = 0;
  for (std::size_t i = 0; i < 8; ++i) high = (high << 8) | bytes[i];
  std::uint32_t low = 0;
  for (std::size_t i = 8; i < kPrefixBytes; ++i) low = (low << 8) | bytes[i];
  return SortKey{high, low, static_cast<std::uint32_t>(position)};
}

// Makes room in `list` for `more` entries: its capacity at least doubles,
// but stays within `most` unless `more` needs it.
void make_room(std::vector<ImageEntry>& list, std::size_t more, std::size_t most) {
  const std::size_t needed = list.size() + more;
  if (needed <= list.capacity()) return;
  list.reserve(std::max(needed, std::min(most, 2 * list.capacity())));
}

// Slots for `count` positions: a power of two, at least twice the count.
std::size_t capacity_for(std::size_t count) {
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  return capacity;
}

// Fills `slots` (all free) with the positions of `entries`. When two entries
// share an id, the one earlier in directory order (`directory_position`)
// stays in the table and the other is marked in `dropped`; answers how many
// were marked.
std::size_t fill_table(std::vector<std::uint64_t>& slots, const std::vector<ImageEntry>& entries,
                       const std::vector<std::uint32_t>& directory_position, std::vector<bool>& dropped) {
  const std::size_t mask = slots.size() - 1;
  std::size_t duplicates = 0;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const std::string& id = entries[position].id;
    const std::size_t hash = IdMap::hash_of(id);
    const std::uint64_t tag = hash & IdMap::kTagMask;
    std::size_t slot = hash & mask;
    while (slots[slot] != 0 &&
           ((slots[slot] & IdMap::kTagMask) != tag || entries[IdMap::unpack(slots[slot])].id != id)) {
      slot = (slot + 1) & mask;
    }
    if (slots[slot] == 0) {
      slots[slot] = IdMap::pack(hash, position);
      continue;
    }
    const std::size_t other = IdMap::unpack(slots[slot]);
    if (dropped.empty()) dropped.assign(entries.size(), false);
    ++duplicates;
    if (directory_position[position] < directory_position[other]) {
      dropped[other] = true;
      slots[slot] = IdMap::pack(hash, position);
    } else {
      dropped[position] = true;
    }
  }
  return duplicates;
}

}  // namespace

std::expected<Folder, BrowseError> ScanJob::run() && { return std::move(*this).run(ScanOptions{}); }

std::expected<Folder, BrowseError> ScanJob::run(const ScanOptions& options) && {
  const int dirfd = root_.handle();
  DirStream stream(open_stream(dirfd));
  if (stream.get() == nullptr) return std::unexpected(BrowseError::Unreadable);
  // A directory removed since it was opened still opens, and reads as empty
  // (the C library reports its read failure as the end); it cannot be listed.
  // Its link count is 0 -- but some FUSE file systems report 0 for every
  // directory, so the count is only believed when the listing is empty too
  // (see after the loop).
  struct stat directory {};
  if (::fstat(::dirfd(stream.get()), &directory) != 0) return std::unexpected(BrowseError::Unreadable);
  const bool unlinked = directory.st_nlink == 0;

  auto listing = std::make_shared<FolderListing>();
  listing->id = id_;
  listing->name = name_;
  // Kept entries, in directory order until the sort, and the exact bytes of
  // the names that are not valid UTF-8, by position.
  std::vector<ImageEntry>& found = listing->entries;
  std::vector<std::pair<std::uint32_t, std::string>> raw_names;
  // Positions are 32-bit; no real limit comes near that.
  const std::uint64_t max_kept = std::min<std::uint64_t>(options.max_images_kept, UINT32_MAX - 1);
  // The list grows a batch at a time, at least doubling (so it is moved only
  // a few times), up to the most that may be kept. Room for that most up
  // front was one block of megabytes per folder: once the allocator had
  // raised its mapping threshold, such a block came out of the scanning
  // thread's own heap, and giving it back after the final shrink made that
  // heap shrink and grow again on every scan.
  const auto most_kept = static_cast<std::size_t>(
      std::min({max_kept, options.max_entries_looked_at, std::uint64_t{kMaxImagesKept}}));
  std::uint64_t looked_at = 0;

  // Entries are read a batch at a time, names first; their status is then
  // taken on a few threads at once (the kernel's status path dominates a
  // scan), and the results are applied on this thread in directory order,
  // with the limits tested before each entry exactly as a one-by-one pass
  // would. A test hook must see every entry in turn, between the reading of
  // its name and its status, so with a hook set a batch is one entry and
  // nothing runs on another thread.
  const bool in_turn = static_cast<bool>(options.before_status_for_test) ||
                       static_cast<bool>(options.image_id_for_test);
  const std::size_t batch_size = in_turn ? 1 : kBatchEntries;
  const unsigned workers = in_turn ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  const Classifier classifier{dirfd, &options, &key_, &id_};
  Batch batch;
  bool stop = false;
  std::uint64_t failed_in_a_row = 0;
  while (!stop) {
    batch.clear();
    const BatchEnd end =
        read_batch(stream.get(), batch, batch_size, options.max_entries_looked_at - looked_at, options);
    if (!batch.candidates.empty()) failed_in_a_row = 0;
    // Nothing more may be kept: the batch's first entry already stops the
    // scan, before its status is taken.
    if (!batch.candidates.empty() && found.size() >= max_kept) {
      listing->truncated = true;
      break;
    }
    classify_all(classifier, batch, workers);
    make_room(found, batch.candidates.size(), most_kept);
    for (Candidate& candidate : batch.candidates) {
      if (found.size() >= max_kept) {
        listing->truncated = true;
        stop = true;
        break;
      }
      ++looked_at;
      if (candidate.outcome == Outcome::Skipped) {
        ++listing->skipped;
        continue;
      }
      if (candidate.outcome == Outcome::Ignored) continue;
      if (!candidate.exact) {
        raw_names.emplace_back(static_cast<std::uint32_t>(found.size()), std::string(batch.name_of(candidate)));
      }
      found.push_back(std::move(candidate.entry));
    }
    if (stop) break;
    switch (end) {
      case BatchEnd::Full:
        break;
      case BatchEnd::Done:
        stop = true;
        break;
      case BatchEnd::Limit:
        listing->truncated = true;
        stop = true;
        break;
      case BatchEnd::Failed:
        // The failed read is one more entry, subject to the limits like any
        // other, and is skipped; the listing goes on with the next read. A
        // directory whose very first read fails cannot be listed at all, and
        // reads that keep failing end the listing with what was read.
        if (found.size() >= max_kept) {
          listing->truncated = true;
          stop = true;
          break;
        }
        ++looked_at;
        if (looked_at == 1) return std::unexpected(BrowseError::Unreadable);
        ++listing->skipped;
        if (++failed_in_a_row >= kMaxFailedReadsInARow) stop = true;
        break;
    }
  }

  if (unlinked && looked_at == 0) return std::unexpected(BrowseError::Unreadable);

  // Bytewise by the shown name; equal names keep directory order. Sorted
  // are small keys -- the name's first bytes and the position -- so most
  // comparisons never reach the names themselves.
  std::vector<SortKey> keys(found.size());
  for (std::size_t position = 0; position < found.size(); ++position) {
    keys[position] = sort_key(found[position].name, position);
  }
  std::sort(keys.begin(), keys.end(), [&found](const SortKey& a, const SortKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    // Equal prefixes: the rest of the names decides (a name of exactly the
    // prefix's length has an empty rest and comes first), then directory
    // order.
    const std::string_view x = found[a.position].name;
    const std::string_view y = found[b.position].name;
    const int rest = x.substr(std::min(x.size(), kPrefixBytes)).compare(y.substr(std::min(y.size(), kPrefixBytes)));
    if (rest != 0) return rest < 0;
    return a.position < b.position;
  });
  // order[k]: the directory position of the entry that goes to position k.
  std::vector<std::uint32_t> order(found.size());
  for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].position;
  keys = {};
  if (!raw_names.empty()) {
    std::vector<std::uint32_t> sorted_position(found.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) sorted_position[order[k]] = k;
    for (auto& raw : raw_names) raw.first = sorted_position[raw.first];
  }
  {
    // Put the entries in that order in place, following each cycle of the
    // permutation; `pending` is consumed as positions are settled.
    std::vector<std::uint32_t> pending = order;
    for (std::size_t start = 0; start < pending.size(); ++start) {
      if (pending[start] == start) continue;
      ImageEntry held = std::move(found[start]);
      std::size_t at = start;
      for (;;) {
        const std::size_t from = pending[at];
        pending[at] = static_cast<std::uint32_t>(at);
        if (from == start) {
          found[at] = std::move(held);
          break;
        }
        found[at] = std::move(found[from]);
        at = from;
      }
    }
  }

  // The id map. Ids of distinct names differ unless the keyed hash collides,
  // so duplicates are looked for once here rather than per entry: the file
  // first in directory order stays, each other one counts as skipped. (Such a
  // duplicate still counted towards the kept limit during the loop.)
  std::vector<std::uint64_t> slots(capacity_for(found.size()), 0);
  std::vector<bool> dropped;
  if (const std::size_t duplicates = fill_table(slots, found, order, dropped); duplicates != 0) {
    listing->skipped += duplicates;
    std::vector<std::uint32_t> new_position(found.size());
    std::size_t kept = 0;
    for (std::size_t position = 0; position < found.size(); ++position) {
      if (dropped[position]) continue;
      new_position[position] = static_cast<std::uint32_t>(kept);
      if (kept != position) found[kept] = std::move(found[position]);
      order[kept] = order[position];
      ++kept;
    }
    found.resize(kept);
    order.resize(kept);
    std::erase_if(raw_names, [&dropped](const auto& raw) { return dropped[raw.first]; });
    for (auto& raw : raw_names) raw.first = new_position[raw.first];
    std::fill(slots.begin(), slots.end(), std::uint64_t{0});
    dropped.clear();
    fill_table(slots, found, order, dropped);
  }
  if (found.size() * 2 < found.capacity()) found.shrink_to_fit();

  IdMap id_map;
  id_map.slots_ = std::move(slots);
  id_map.count_ = found.size();
  for (auto& [position, bytes] : raw_names) id_map.raw_names_.emplace(position, std::move(bytes));
  id_map.listing_ = listing;
  return Folder(std::move(root_), std::move(listing), std::move(id_map));
}

}  // namespace sorvane::browser
