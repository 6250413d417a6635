// What a phone gets as pixels and bytes: previews with the revision of what
// was read, thumbnails of files that applied operations moved (only while
// they are the very files reviewed), videos by ranges and HLS playback.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/intent_records.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/file_media.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

using pairing::ServiceError;
using testing::WorkspaceFixture;

// Hex digest of the whole byte string. A revision equals it only when it was made from exactly
// these bytes, which is how the tests tell old content from new.
std::string digest_of(const std::string& bytes) { return hex_lower(hashing::blake3(bytes)); }

// Holds one workspace and the listing taken when "photos" was opened. A test writes its files
// first and calls open() afterwards, because ids are looked up in that listing and nothing here
// refreshes it.
class PhoneMediaTest : public ::testing::Test {
 protected:
  // A poster maker set by the test is kept; otherwise testing::no_poster is filled in. ASSERT_TRUE
  // needs a function returning void, so the listing is handed on through listing_ instead of being
  // returned.
  void open(DesktopOptions options = {}) {
    if (!options.poster) options.poster = testing::no_poster;
    // One workspace per data folder: the one before goes first.
    desktop_.reset();
    desktop_ = fx_.open(std::move(options));
    auto listing = desktop_->authorize_selection(fx_.dir().join("photos"));
    ASSERT_TRUE(listing);
    listing_ = *listing;
  }
  // The name must have been in the folder when open() ran. The id stays usable after the file is
  // replaced or removed, and the tests rely on that to ask for files that are gone.
  std::string id_of(std::string_view name) { return testing::image_id_of(*listing_, name); }
  // Full path for the calls that work on the disk directly, such as std::remove and
  // std::filesystem::rename. `relative` may name a subfolder, as in "Best/moved.jpg".
  std::string path_of(std::string_view relative) { return fx_.dir().join("photos/" + std::string(relative)); }

  // Enters `operation_id` in the journal and takes it to applied with
  // `outcome` (or leaves it approved when `outcome` is empty).
  void journal_entry(std::string_view operation_id, const std::string& outcome) {
    if (outcome.empty()) {
      approved_entry(operation_id);
    } else {
      journal_entry_in(operation_id, outcome, journal::OperationState::Applied);
    }
  }

  // Enters `operation_id` and approves it; answers its journal id.
  std::string approved_entry(std::string_view operation_id) {
    // The lock is held until this function returns. journal_entry_in therefore calls it first and
    // takes the lock for itself only afterwards.
    auto connection = desktop_->journal_db().lock();
    EXPECT_TRUE(connection);
    // ASSERT cannot be used in a function that returns a value, so a failure is noted with EXPECT
    // and answered with an empty id, which journal_entry_in checks for.
    if (!connection) return {};
    journal::OperationJournal journal(**connection);
    // The journal id joins the folder's listing id and the operation, as in "<listing
    // id>:op-trash". operation_preview is given the same two parts separately.
    const std::string id = listing_->id + ":" + std::string(operation_id);
    auto entered = journal.enqueue(id, "intent of " + id);
    EXPECT_TRUE(entered);
    if (!entered) return {};
    // Approval names the digest that enqueue answered together with the id, so it is tied to the
    // entry as it was entered and not to the id alone.
    const std::vector<std::pair<std::string, std::string>> reviewed = {{id, entered->digest}};
    EXPECT_TRUE(journal.approve_reviewed(reviewed));
    return id;
  }

  // Enters `operation_id` and takes it to `state` with `text` in its
  // outcome column, as an apply, a release or an attention reason leaves it.
  void journal_entry_in(std::string_view operation_id, const std::string& text, journal::OperationState state) {
    const std::string id = approved_entry(operation_id);
    ASSERT_FALSE(id.empty());
    auto connection = desktop_->journal_db().lock();
    ASSERT_TRUE(connection);
    journal::OperationJournal journal(**connection);
    // An entry has to be approved before this point, and the claim has to come before the switch:
    // each of the calls there takes the claim it is settling.
    auto claimed = journal.claim(id);
    ASSERT_TRUE(claimed && claimed->claimed());
    switch (state) {
      case journal::OperationState::Applied:
        ASSERT_TRUE(journal.record_applied(*claimed->claimed(), text));
        break;
      case journal::OperationState::NeedsAttention:
        ASSERT_TRUE(journal.record_needs_attention(*claimed->claimed(), text));
        break;
      // Approved and InFlight both come through here. Releasing puts `text` in the outcome column
      // and the entry back to approved; for InFlight a second claim follows, and the text has to
      // outlast it.
      default:
        ASSERT_TRUE(journal.release_unapplied(*claimed->claimed(), text));
        if (state == journal::OperationState::InFlight) {
          auto again = journal.claim(id);
          ASSERT_TRUE(again && again->claimed());
        }
    }
    // Reads the entry back so that a later NotFound cannot come from a setup that never reached
    // the wanted state or lost its text.
    auto stored = journal::read(**connection, id);
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->state, state);
    ASSERT_EQ((*stored)->outcome, text);
  }

  // Declared first and so destroyed last: the workspace in desktop_ is let go before the fixture
  // it was opened from.
  WorkspaceFixture fx_;
  std::shared_ptr<Desktop> desktop_;
  browser::SharedListing listing_;
};

TEST_F(PhoneMediaTest, PreviewNamesTheContentItWasMadeFrom) {
  fx_.photo_folder("photos", {"a.jpg"});
  fx_.dir().write_file("photos/clip.mp4", std::string(100, 'v'));
  open();
  const std::string first = fx_.dir().read_file("photos/a.jpg");
  auto before = desktop_->preview(listing_->id, id_of("a.jpg"), Resolution::Thumbnail);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->image_revision, digest_of(first));
  EXPECT_EQ(before->media_type, pairing::PreviewMediaType::Jpeg);
  EXPECT_EQ(before->width, 16u);

  // Replaced on disk: the next preview is of the new content, under its digest.
  const std::string second = testing::jpeg_bytes(32, 24, 9);
  fx_.dir().write_file("photos/a.jpg", second);
  auto after = desktop_->preview(listing_->id, id_of("a.jpg"), Resolution::Thumbnail);
  ASSERT_TRUE(after);
  // No rescan happened in between and the id is the same, so the revision has to come from the
  // bytes read for this call. One remembered from the listing or from the earlier preview would
  // fail here.
  EXPECT_EQ(after->image_revision, digest_of(second));
  // A 32 by 24 photo keeps its width of 32: a thumbnail is not enlarged.
  EXPECT_EQ(after->width, 32u);

  ASSERT_EQ(std::remove(path_of("a.jpg").c_str()), 0);
  // The id is still in the listing but the file is gone. Only the failure is checked here, not
  // which error it gives.
  EXPECT_FALSE(desktop_->preview(listing_->id, id_of("a.jpg"), Resolution::Thumbnail));
  EXPECT_EQ(desktop_->preview(listing_->id, "0123456789abcdef0123456789abcdef", Resolution::Thumbnail).error(),
            ServiceError::NotFound);
  EXPECT_EQ(desktop_->preview(std::string(32, '0'), id_of("a.jpg"), Resolution::Thumbnail).error(),
            ServiceError::NotFound);
  // The video is known, so the answer differs from NotFound: what is lacking is a picture of it,
  // since no_poster is in use.
  EXPECT_EQ(desktop_->preview(listing_->id, id_of("clip.mp4"), Resolution::Thumbnail).error(),
            ServiceError::PosterUnavailable);
}

TEST_F(PhoneMediaTest, OperationPreviewOnlyOfTheReviewedFileWhereverItWent) {
  fx_.photo_folder("photos", {"trashed.jpg", "moved.jpg", "restored.jpg", "edited.jpg", "gone.jpg"});
  fx_.dir().write_file("photos/clip.mp4", std::string(100, 'v'));
  fx_.dir().make_dir("photos/Best");
  open();
  // Builds the reviewed state, whose last field is the content digest. The file is read at the
  // moment of the call, so this has to run before the file is moved, edited or removed.
  auto reviewed = [&](std::string_view name) { return "r;d;i;c;s;m;" + digest_of(fx_.dir().read_file("photos/" + std::string(name))); };
  // Encodes an applied outcome. With an `after_path` the state after equals the state before,
  // because a move leaves the content alone; a Trash receipt is added only when a location is
  // given.
  auto outcome = [&](std::string_view before_path, std::string before, std::optional<std::string> after_path,
                     std::optional<std::string> trash_location) {
    executor::AppliedOutcome out;
    out.before_path = std::string(before_path);
    out.before = std::move(before);
    out.after_path = std::move(after_path);
    if (out.after_path) out.after = out.before;
    if (trash_location) {
      out.trash = TrashReceipt{"staged", *trash_location, "token", "snapshot", true};
    }
    return out.encode();
  };
  // canonical() resolves links in the path and fails if the folder does not exist, so the receipts
  // below carry the real location.
  const std::string staged = std::filesystem::canonical(desktop_->staged_trash_folder()).native();

  // Moved to the Trash by hand, as the Trash move would.
  const std::string trashed = reviewed("trashed.jpg");
  std::filesystem::rename(path_of("trashed.jpg"), staged + "/0123-trashed.jpg");
  journal_entry("op-trash", outcome("trashed.jpg", trashed, std::nullopt, staged + "/0123-trashed.jpg"));
  // Moved into a subfolder.
  const std::string moved = reviewed("moved.jpg");
  std::filesystem::rename(path_of("moved.jpg"), path_of("Best/moved.jpg"));
  journal_entry("op-move", outcome("moved.jpg", moved, "Best/moved.jpg", std::nullopt));
  // Trashed, then restored unchanged: the Trash place is empty.
  journal_entry("op-restored", outcome("restored.jpg", reviewed("restored.jpg"), std::nullopt,
                                       staged + "/4567-restored.jpg"));
  // Restored, then edited.
  journal_entry("op-edited", outcome("edited.jpg", reviewed("edited.jpg"), std::nullopt, std::nullopt));
  // Written after the outcome was recorded, so the journal holds the old digest. The new photo is
  // also 16 wide and sits at the same path; the digest is what tells them apart.
  fx_.dir().write_file("photos/edited.jpg", testing::jpeg_bytes(16, 12, 77));
  // The file is nowhere any more.
  journal_entry("op-gone", outcome("gone.jpg", reviewed("gone.jpg"), std::nullopt, std::nullopt));
  // Removed only now, because reviewed() above had to read it for the digest.
  ASSERT_EQ(std::remove(path_of("gone.jpg").c_str()), 0);
  // A video, an entry not applied, an outcome that does not read.
  journal_entry("op-video", outcome("clip.mp4", "r;d;i;c;s;m;" + digest_of(std::string(100, 'v')), std::nullopt,
                                    std::nullopt));
  // An empty outcome leaves the entry approved and never claimed.
  journal_entry("op-pending", "");
  journal_entry("op-garbled", "not an outcome");

  struct Case {
    const char* operation;
    std::optional<std::string> revision;  // none: NotFound
  };
  // The digest is what follows the last semicolon: "r;d;i;c;s;m;ab12" gives "ab12". For the
  // trashed and moved photos it is cut from the saved text, as they have left their first place.
  // op-video has a matching digest and an untouched file, yet gets nothing because it is not a
  // photo; op-unknown was never entered.
  const Case cases[] = {
      {"op-trash", trashed.substr(trashed.rfind(';') + 1)},
      {"op-move", moved.substr(moved.rfind(';') + 1)},
      {"op-restored", digest_of(fx_.dir().read_file("photos/restored.jpg"))},
      {"op-edited", std::nullopt},
      {"op-gone", std::nullopt},
      {"op-video", std::nullopt},
      {"op-pending", std::nullopt},
      {"op-garbled", std::nullopt},
      {"op-unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    auto preview = desktop_->operation_preview(listing_->id, c.operation);
    if (c.revision) {
      ASSERT_TRUE(preview) << c.operation;
      EXPECT_EQ(preview->image_revision, *c.revision) << c.operation;
      EXPECT_EQ(preview->width, 16u) << c.operation;
      EXPECT_EQ(preview->media_type, pairing::PreviewMediaType::Jpeg);
    } else {
      ASSERT_FALSE(preview) << c.operation;
      // An edited file, a missing one, a video and an unreadable outcome all give the same error,
      // so the caller cannot tell them apart.
      EXPECT_EQ(preview.error(), ServiceError::NotFound) << c.operation;
    }
  }
  // The operation exists, but under another folder's id, and must not be found through this one.
  EXPECT_EQ(desktop_->operation_preview(std::string(32, '0'), "op-trash").error(), ServiceError::NotFound);
  // Kept for the end, since the lock stays poisoned for this workspace. The operation that
  // answered above now gives Unavailable, not NotFound: a journal that cannot be read says nothing
  // about the entry.
  desktop_->poison_for_test(WorkspaceLock::Journal);
  EXPECT_EQ(desktop_->operation_preview(listing_->id, "op-trash").error(), ServiceError::Unavailable);
}

// The outcome column also holds release notes and attention reasons: only an
// applied entry's text is taken for an outcome, even one that would read.
TEST_F(PhoneMediaTest, OperationPreviewOnlyOfAnAppliedEntry) {
  fx_.photo_folder("photos", {"a.jpg"});
  open();
  executor::AppliedOutcome outcome;
  outcome.before_path = "a.jpg";
  outcome.before = "r;d;i;c;s;m;" + digest_of(fx_.dir().read_file("photos/a.jpg"));
  // This text is a valid outcome and its photo lies unchanged in place, so the entry's state is
  // the one thing that differs between the cases.
  const std::string text = outcome.encode();
  struct Case {
    const char* operation;
    journal::OperationState state;
    bool answers;
  };
  const Case cases[] = {
      {"op-approved", journal::OperationState::Approved, false},
      {"op-in-flight", journal::OperationState::InFlight, false},
      {"op-attention", journal::OperationState::NeedsAttention, false},
      {"op-applied", journal::OperationState::Applied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    journal_entry_in(c.operation, text, c.state);
    auto preview = desktop_->operation_preview(listing_->id, c.operation);
    if (c.answers) {
      ASSERT_TRUE(preview);
      EXPECT_EQ(preview->image_revision, digest_of(fx_.dir().read_file("photos/a.jpg")));
    } else {
      EXPECT_FALSE(preview);
      if (!preview) {
        EXPECT_EQ(preview.error(), ServiceError::NotFound);
      }
    }
  }
}

TEST_F(PhoneMediaTest, MediaTypesByContainer) {
  // Names match exactly and in lower case, so "MOV" falls back to the general type, as do a
  // photo's container and none at all. Clip.MOV still gets video/quicktime in the next test, so
  // its extension is lowered before it reaches this function.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},  {"wmv", "video/x-ms-wmv"},
      {"3gp", "video/3gpp"},       {"webm", "video/webm"},      {"MOV", "application/octet-stream"},
      {"jpg", "application/octet-stream"}, {std::nullopt, "application/octet-stream"},
  };
  for (const auto& [container, type] : cases) EXPECT_EQ(media_type_of(container), type) << container.value_or("none");
}

TEST_F(PhoneMediaTest, VideosAreReadByRangesUpToTheirLengthAtOpening) {
  fx_.photo_folder("photos", {"a.jpg"});
  std::string video;
  // Since 7 and 256 share no factor, the pattern repeats only after 256 bytes, and a read from a
  // slightly wrong offset shows. The byte at 4500, for example, is 31500 mod 256 = 12.
  for (int i = 0; i < 5000; ++i) video.push_back(static_cast<char>(i * 7));
  fx_.dir().write_file("photos/Clip.MOV", video);
  fx_.dir().write_file("photos/x.webm", "webm");
  open();
  auto opened = desktop_->open_media(listing_->id, id_of("Clip.MOV"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->media_type, "video/quicktime");
  EXPECT_EQ(desktop_->open_media(listing_->id, id_of("x.webm"))->media_type, "video/webm");
  // A reference into `opened`, which has to stay alive for as long as `media` is used.
  pairing::MediaRead& media = *opened->media;
  EXPECT_EQ(media.len(), video.size());
  std::vector<std::uint8_t> buffer(700);
  // Only 5000 - 4500 = 500 bytes are left for a buffer of 700. The read comes back short with the
  // count, and the rest of the buffer is not looked at.
  auto n = media.read_at(4500, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 500u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 500), video.substr(4500));
  // Reading exactly at the end is a success with zero bytes, not an error.
  EXPECT_EQ(media.read_at(video.size(), buffer).value(), 0u);

  // Grown since it was opened: the new bytes are not served.
  fx_.dir().append_file("photos/Clip.MOV", std::string(1000, 'g'));
  EXPECT_EQ(media.len(), video.size());
  EXPECT_EQ(media.read_at(video.size(), buffer).value(), 0u);
  // The file now has 6000 bytes, but the length stays 5000: from 4990 there are 10 bytes to give,
  // although the buffer would hold 700.
  EXPECT_EQ(media.read_at(video.size() - 10, buffer).value(), 10u);

  EXPECT_EQ(desktop_->open_media(listing_->id, id_of("a.jpg")).error(), ServiceError::NotFound) << "a photo";
  EXPECT_EQ(desktop_->open_media(listing_->id, "0123456789abcdef0123456789abcdef").error(), ServiceError::NotFound);
  desktop_->poison_for_test(WorkspaceLock::Browser);
  EXPECT_EQ(desktop_->open_media(listing_->id, id_of("Clip.MOV")).error(), ServiceError::Unavailable);
}

// Default settings apart from the reaper, which is not started, so it cannot act on the playback
// folder while a test is using it.
playback::Settings no_reaper() {
  playback::Settings settings;
  settings.start_reaper = false;
  return settings;
}

TEST_F(PhoneMediaTest, PlaybackNeedsFfmpegAndEndsAtTheLastSegment) {
  fx_.dir().make_dir("photos");
  fx_.dir().write_file("photos/five.mp4", testing::movie_bytes(5000));
  fx_.dir().write_file("photos/unprobed.mp4", "no movie box");
  // Both blocks below use this folder, one after the other; open() closes the first workspace
  // before the second starts.
  const std::string root = fx_.dir().join("playback");
  std::filesystem::create_directories(root);

  {
    SCOPED_TRACE("no ffmpeg");
    DesktopOptions options;
    options.playback = Playback::with(root, std::nullopt, 1 << 20, nullptr, no_reaper());
    open(std::move(options));
    // Unavailable before the video is even looked at.
    EXPECT_EQ(desktop_->playback_playlist(listing_->id, id_of("unprobed.mp4")).error(), ServiceError::Unavailable);
    EXPECT_EQ(desktop_->playback_playlist(listing_->id, id_of("five.mp4")).error(), ServiceError::Unavailable);
    EXPECT_EQ(desktop_->playback_segment(listing_->id, id_of("five.mp4"), 0).error(), ServiceError::Unavailable);
  }
  {
    SCOPED_TRACE("an encoder that cannot start");
    DesktopOptions options;
    // Takes the place of starting the encoder and fails each time with ENOENT. Since an ffmpeg
    // path is given, playback counts as present and gets as far as this call.
    auto fails = [](const std::string&, const std::string&, const std::string&, std::uint32_t)
        -> std::expected<ChildProcess, IoError> { return std::unexpected(IoError::os(ENOENT)); };
    options.playback = Playback::with(root, "/nowhere/ffmpeg", 1 << 20, fails, no_reaper());
    open(std::move(options));
    // The playlist is answered although no encoder can start: it follows from the video's length
    // alone.
    auto playlist = desktop_->playback_playlist(listing_->id, id_of("five.mp4"));
    ASSERT_TRUE(playlist);
    EXPECT_EQ(std::string(playlist->begin(), playlist->end()), playback::playlist(5000));
    EXPECT_EQ(desktop_->playback_playlist(listing_->id, id_of("unprobed.mp4")).error(), ServiceError::NotFound);
    // Three segments are numbered 0 to 2. The number is checked before an encoder is started;
    // otherwise 3 would give Unavailable, just as 0 does below.
    EXPECT_EQ(desktop_->playback_segment(listing_->id, id_of("five.mp4"), 3).error(), ServiceError::NotFound)
        << "past the last of three segments";
    EXPECT_EQ(desktop_->playback_segment(listing_->id, id_of("five.mp4"), 0).error(), ServiceError::Unavailable);
  }
}

}  // namespace
}  // namespace sorvane::workspace
