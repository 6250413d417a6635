// File snapshots: taking them from real files, their stored text, and
// revalidation against what was reviewed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/snapshot.h"
#include "temp_dir.h"

namespace sorvane {
namespace {

using testing::set_mtime;
using testing::TempDir;

// EXPECT is used because a gtest ASSERT returns without a value and so does not compile in a
// function that returns one.
AuthorizedFolder authorize(const std::string& path) {
  auto folder = AuthorizedFolder::authorize(path);
  EXPECT_TRUE(folder.has_value());
  return *folder;
}

// A result that holds a value has no error to read, so Io is returned in that case. The
// EXPECT_FALSE has already failed the test by then, so a case that expects Io cannot pass by
// accident.
template <typename T>
SafetyErrorKind kind_of(const std::expected<T, SafetyError>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? SafetyErrorKind::Io : result.error().kind();
}

// The digest goes through content_digest() so that both sides of a comparison are formatted by the
// same code. The formatting itself is checked separately, against kDigestHex.
std::string hex_of(std::string_view content) {
  auto digest = hashing::blake3(content);
  FileSnapshot s;
  s.digest = digest;
  return s.content_digest();
}

// This is the lower case hex of the bytes 0 to 31, the digest that sample() fills in. Every byte
// is different, so a swapped or dropped byte would show in the text.
const std::string kDigestHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A snapshot built by hand, with no file behind it, for the tests of comparison and stored text.
// Its numbers all differ, so an encoder that mixed up two fields would be noticed, and 999999999
// is the largest nanosecond count that decoding accepts.
FileSnapshot sample() {
  FileSnapshot s;
  s.root = "/photos";
  s.relative_path = "a.jpg";
  for (std::uint8_t i = 0; i < 32; ++i) s.digest[i] = i;
  s.device = 2049;
  s.inode = 131;
  s.created = FileTime{1700000000, 5};
  s.size = 1234;
  s.modified = FileTime{1700000001, 999999999};
  return s;
}

// ---- Taking snapshots -------------------------------------------------------------------

TEST(FsopsSnapshot, RecordsDigestIdentitySizeAndTimes) {
  TempDir tmp;
  struct Case {
    const char* label;
    std::string content;
  };
  // The last two sizes lie on either side of 8 x 1024 x 1024 bytes, where hashing switches to its
  // strategy for large files. Both strategies have to give the same kind of snapshot.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"small", "hello, photo"},
      {"one byte below the large-file threshold", std::string(8'388'607, 'a')},
      {"exactly the large-file threshold", std::string(8'388'608, 'b')},
  };
  tmp.make_dir("album");
  AuthorizedFolder folder = authorize(tmp.path());
  for (const auto& c : cases) {
    // The same path is written again for each case, so a snapshot that remembered anything from
    // the previous round would fail here.
    tmp.write_file("album/photo.jpg", c.content);
    auto snapshot = folder.snapshot("album/photo.jpg");
    ASSERT_TRUE(snapshot.has_value()) << c.label << ": " << snapshot.error().text();

    // A separate stat call supplies the expected identity and times. The Linux stat structure has
    // no creation time, so that field is not compared in this test.
    struct stat st{};
    ASSERT_EQ(::stat(tmp.join("album/photo.jpg").c_str(), &st), 0);
    EXPECT_EQ(snapshot->root, folder.root());
    EXPECT_EQ(snapshot->relative_path, "album/photo.jpg");
    EXPECT_EQ(snapshot->content_digest(), hex_of(c.content)) << c.label;
    EXPECT_EQ(snapshot->size, c.content.size());
    EXPECT_EQ(snapshot->device, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(snapshot->inode, st.st_ino);
    EXPECT_EQ(snapshot->modified, (FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}));
    // The size is the first field of the stored text, so its decimal form followed by a semicolon
    // must open it.
    EXPECT_TRUE(snapshot->encode().starts_with(std::to_string(c.content.size()) + ";")) << c.label;
  }
  // The digest of empty input is the well-known BLAKE3 value.
  tmp.write_file("album/empty", "");
  EXPECT_EQ(folder.snapshot("album/empty")->content_digest(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(FsopsSnapshot, RefusesWhatCannotBeReviewed) {
  TempDir tmp;
  tmp.make_dir("dir");
  tmp.write_file("photo.jpg", "x");
  tmp.make_symlink("photo.jpg", "link.jpg");
  AuthorizedFolder folder = authorize(tmp.path());

  struct Case {
    const char* path;
    SafetyErrorKind kind;
  };
  // The link points to a regular file in the same folder, so it is refused for being a link and
  // not for where it leads. "../photo.jpg" is refused for its form, whereas a well-formed path
  // with no file behind it comes back as an Io error.
  const std::vector<Case> cases = {
      {"dir", SafetyErrorKind::NotAFile},
      {"link.jpg", SafetyErrorKind::LinkNotAllowed},
      {"", SafetyErrorKind::InvalidRelativePath},
      {"../photo.jpg", SafetyErrorKind::InvalidRelativePath},
      {"missing.jpg", SafetyErrorKind::Io},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(folder.snapshot(c.path)), c.kind) << c.path;
  }
}

TEST(FsopsSnapshot, AFileWrittenWhileHashedIsChangedSinceReview) {
  TempDir tmp;
  tmp.write_file("photo.jpg", "original");
  AuthorizedFolder folder = authorize(tmp.path());

  // The hook is shared by all snapshots, and this one captures tmp by reference. It grows the file
  // from 8 to 17 bytes during the snapshot, which must then fail instead of pairing a digest with
  // metadata from another moment.
  set_snapshot_hash_hook_for_test([&](std::string_view path) { tmp.append_file(path, " and more"); });
  auto snapshot = folder.snapshot("photo.jpg");
  // The hook is cleared before the result is checked, so that it cannot act on later snapshots or
  // outlive the folder it refers to.
  set_snapshot_hash_hook_for_test(nullptr);
  EXPECT_EQ(kind_of(snapshot), SafetyErrorKind::ChangedSinceReview);

  // Only the modification time changes (same size).
  set_snapshot_hash_hook_for_test([&](std::string_view path) { EXPECT_TRUE(set_mtime(tmp.join(path), 1)); });
  // The bytes stay as they were, so a digest would still be correct. The snapshot is refused all
  // the same, because a changed time means that the file may have been written.
  snapshot = folder.snapshot("photo.jpg");
  set_snapshot_hash_hook_for_test(nullptr);
  EXPECT_EQ(kind_of(snapshot), SafetyErrorKind::ChangedSinceReview);
}

// ---- Revalidation -------------------------------------------------------------------------

TEST(FsopsRevalidate, AcceptsTheSameFileAndReturnsItsPath) {
  TempDir tmp;
  tmp.make_dir("a");
  tmp.write_file("a/photo.jpg", "content");
  AuthorizedFolder folder = authorize(tmp.path());
  auto reviewed = folder.snapshot("a/photo.jpg");
  ASSERT_TRUE(reviewed.has_value());

  auto path = folder.revalidate(*reviewed);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  // The expected path starts from folder.root(), the spelling of the root that snapshots carry,
  // and not from the path given to authorize().
  EXPECT_EQ(*path, folder.root() + "/a/photo.jpg");
  EXPECT_TRUE(folder.verify_unchanged(*reviewed).has_value());

  // Roots are compared by component, so an extra slash at the end does not make this a different
  // folder. A plain text comparison would refuse it.
  FileSnapshot trailing = *reviewed;
  trailing.root += "/";
  EXPECT_TRUE(folder.revalidate(trailing).has_value());

  // A stored and decoded snapshot revalidates too.
  auto decoded = folder.decode_snapshot("a/photo.jpg", reviewed->encode());
  // The stored text holds neither the root nor the relative path. decode_snapshot takes the path
  // from its argument and the root from the folder, which is why the text must be kept together
  // with its path.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(folder.verify_unchanged(*decoded).has_value());
}

TEST(FsopsRevalidate, RefusesAnotherRootWithoutTouchingFiles) {
  TempDir tmp;
  AuthorizedFolder folder = authorize(tmp.path());
  FileSnapshot other = sample();
  // This root begins with the same text as the authorized one but is another folder. The file
  // named below does not exist, so an Io error here would show that the file was looked up before
  // the root was compared.
  other.root = folder.root() + "-other";
  other.relative_path = "does-not-exist.jpg";
  EXPECT_EQ(kind_of(folder.revalidate(other)), SafetyErrorKind::OutsideAuthorizedFolder);
  // A folder inside the authorized one is refused too: the roots must be equal, and being nested
  // is not enough.
  other.root = folder.root() + "/sub";
  EXPECT_EQ(kind_of(folder.verify_unchanged(other)), SafetyErrorKind::OutsideAuthorizedFolder);
}

TEST(FsopsRevalidate, RefusesAChangedFile) {
  struct Case {
    const char* label;
    std::function<void(TempDir&)> change;
    SafetyErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"appended", [](TempDir& t) { t.append_file("photo.jpg", "!"); }, SafetyErrorKind::ChangedSinceReview},
      {"same size, new content and time",
       [](TempDir& t) {
         // "CONTENT" has the same 7 bytes in length as "content", so the size gives nothing away.
         // The time is then set explicitly, because a rewrite soon after the first one could
         // otherwise land on the same clock tick and leave the metadata equal.
         t.write_file("photo.jpg", "CONTENT");
         ASSERT_TRUE(set_mtime(t.join("photo.jpg"), 1000));
       },
       SafetyErrorKind::ChangedSinceReview},
      {"replaced by an identical copy",
       [](TempDir& t) {
         // The copy is written while the original still exists, so the two cannot share an inode
         // number. With bytes, size and times all equal, it is the file's identity that has to
         // reveal the replacement.
         t.write_file("copy.jpg", "content");
         struct stat st{};
         ASSERT_EQ(::stat(t.join("photo.jpg").c_str(), &st), 0);
         // utimensat expects the access time first and the modification time second. Copying them
         // to the nanosecond keeps the modification time from giving the replacement away.
         timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, t.join("copy.jpg").c_str(), times, 0), 0);
         ASSERT_EQ(::rename(t.join("copy.jpg").c_str(), t.join("photo.jpg").c_str()), 0);
       },
       SafetyErrorKind::ChangedSinceReview},
      {"replaced by a link", [](TempDir& t) {
         // The reviewed file is only moved, so the link leads to the very same inode and content.
         // It must still be refused as a link, before any comparison could find that everything
         // matches.
         ASSERT_EQ(::rename(t.join("photo.jpg").c_str(), t.join("moved.jpg").c_str()), 0);
         t.make_symlink("moved.jpg", "photo.jpg");
       },
       SafetyErrorKind::LinkNotAllowed},
      {"removed", [](TempDir& t) { ASSERT_EQ(::unlink(t.join("photo.jpg").c_str()), 0); }, SafetyErrorKind::Io},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder and a new photo.jpg, because the changes rename, replace or
    // delete the file.
    TempDir tmp;
    tmp.write_file("photo.jpg", "content");
    AuthorizedFolder folder = authorize(tmp.path());
    auto reviewed = folder.snapshot("photo.jpg");
    ASSERT_TRUE(reviewed.has_value());
    // An ASSERT that fails inside a change leaves only that lambda. The check below still runs,
    // and the failure is reported in addition.
    c.change(tmp);
    EXPECT_EQ(kind_of(folder.revalidate(*reviewed)), c.kind) << c.label;
  }
}

TEST(FsopsRevalidate, TimesBefore1970NeverMatchTheirText) {
  TempDir tmp;
  tmp.write_file("old.jpg", "scan");
  // The seconds are those of the start of 1960 in UTC, 3653 days before 1970. The nanoseconds
  // count forward from there even for negative seconds, so this is half a second later, not
  // earlier.
  ASSERT_TRUE(set_mtime(tmp.join("old.jpg"), -315619200, 500000000));
  AuthorizedFolder folder = authorize(tmp.path());

  auto reviewed = folder.snapshot("old.jpg");
  ASSERT_TRUE(reviewed.has_value()) << reviewed.error().text();
  EXPECT_EQ(reviewed->modified, (FileTime{-315619200, 500000000}));
  std::string text = reviewed->encode();
  // The snapshot in memory keeps the real time, but the text has no form for a modification time
  // before 1970 and stores 0;0. The leading 4 is the size of "scan".
  EXPECT_TRUE(text.starts_with("4;0;0;")) << text;

  auto decoded = folder.decode_snapshot("old.jpg", text);
  ASSERT_TRUE(decoded.has_value());
  // The decoded time is {0, 0} while the file still has {-315619200, 500000000}, so an untouched
  // file is reported as changed. The loss thus ends in a refusal and not in a false match.
  EXPECT_EQ(kind_of(folder.revalidate(*decoded)), SafetyErrorKind::ChangedSinceReview);
}

// ---- Snapshot after a rename ----------------------------------------------------------------

TEST(FsopsSnapshotAfterRename, CarriesTheDigestOverWithoutReading) {
  TempDir tmp;
  tmp.make_dir("Keepers");
  tmp.write_file("photo.jpg", "content");
  AuthorizedFolder folder = authorize(tmp.path());
  auto before = folder.snapshot("photo.jpg");
  ASSERT_TRUE(before.has_value());
  // A rename within one file system keeps the inode, size and modification time. Those are what
  // lets the new path be recognised as the file already hashed.
  ASSERT_EQ(::rename(tmp.join("photo.jpg").c_str(), tmp.join("Keepers/photo.jpg").c_str()), 0);

  // A digest the content cannot have: it is carried over only if the file is not read.
  FileSnapshot marked = *before;
  marked.digest.fill(0xAB);
  auto after = folder.snapshot_after_rename("Keepers/photo.jpg", marked);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(after->digest, marked.digest);
  EXPECT_EQ(after->relative_path, "Keepers/photo.jpg");
  EXPECT_EQ(after->root, folder.root());
  EXPECT_TRUE(after->same_file_as(marked));

  // Rewritten: hashed again.
  tmp.write_file("Keepers/photo.jpg", "new content");
  // The size has gone from 7 to 11 bytes, so the metadata no longer fits the earlier snapshot and
  // its digest may not be reused. Unlike revalidate, this call does not refuse the change but
  // returns a snapshot of the new content.
  after = folder.snapshot_after_rename("Keepers/photo.jpg", marked);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->content_digest(), hex_of("new content"));
  EXPECT_EQ(after->size, 11u);

  // The old name no longer exists after the rename, and having an earlier snapshot does not hide
  // that.
  EXPECT_EQ(kind_of(folder.snapshot_after_rename("photo.jpg", marked)), SafetyErrorKind::Io);
}

// ---- Comparison ---------------------------------------------------------------------------

TEST(FsopsSameFileAs, ComparesContentAndIdentityNotLocation) {
  TempDir tmp;
  tmp.write_file("photo.jpg", "content");
  // A hard link gives one file a second name, so both snapshots share device, inode, times and
  // content and differ only in their relative path.
  ASSERT_EQ(::link(tmp.join("photo.jpg").c_str(), tmp.join("other name.jpg").c_str()), 0);
  AuthorizedFolder folder = authorize(tmp.path());
  auto a = folder.snapshot("photo.jpg");
  auto b = folder.snapshot("other name.jpg");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->same_file_as(*b));

  struct Case {
    const char* label;
    std::function<void(FileSnapshot&)> change;
    bool same;
  };
  // Only the root may differ. The base has a creation time, so an absent one on the other side
  // counts as a difference and not as unknown. The digest and nanosecond cases flip a single bit,
  // 999999999 becoming 999999998, to show that the whole value is compared.
  const std::vector<Case> cases = {
      {"other root", [](FileSnapshot& s) { s.root = "/elsewhere"; }, true},
      {"creation time absent on one side", [](FileSnapshot& s) { s.created.reset(); }, false},
      {"creation time differs", [](FileSnapshot& s) { s.created = FileTime{1, 1}; }, false},
      {"digest", [](FileSnapshot& s) { s.digest[31] ^= 1; }, false},
      {"device", [](FileSnapshot& s) { s.device += 1; }, false},
      {"inode", [](FileSnapshot& s) { s.inode += 1; }, false},
      {"size", [](FileSnapshot& s) { s.size += 1; }, false},
      {"modification nanoseconds", [](FileSnapshot& s) { s.modified.nanos ^= 1; }, false},
  };
  for (const auto& c : cases) {
    FileSnapshot base = sample();
    FileSnapshot changed = base;
    c.change(changed);
    EXPECT_EQ(base.same_file_as(changed), c.same) << c.label;
  }
}

// ---- Stored text --------------------------------------------------------------------------

TEST(FsopsSnapshotText, EncodesEveryField) {
  struct Case {
    const char* label;
    std::function<void(FileSnapshot&)> change;
    std::string text;
  };
  // The order is size, modification seconds and nanoseconds, creation time, device, inode and
  // digest. The creation time is two whole numbers joined by a dot and not a decimal fraction:
  // 1700000000.5 means 5 nanoseconds after that second, not half a second.
  const std::vector<Case> cases = {
      {"ordinary", [](FileSnapshot&) {}, "1234;1700000001;999999999;1700000000.5;2049;131;" + kDigestHex},
      {"no creation time", [](FileSnapshot& s) { s.created.reset(); },
       "1234;1700000001;999999999;-;2049;131;" + kDigestHex},
      {"at the epoch",
       [](FileSnapshot& s) {
         s.created = FileTime{0, 0};
         s.modified = FileTime{0, 0};
       },
       "1234;0;0;0.0;2049;131;" + kDigestHex},
      {"before 1970",
       [](FileSnapshot& s) {
         // The two times before 1970 are stored differently. The creation time may be absent, so
         // it becomes "-", while the modification time has no such form and becomes 0;0.
         s.created = FileTime{-1, 5};
         s.modified = FileTime{-315619200, 500000000};
       },
       "1234;0;0;-;2049;131;" + kDigestHex},
      {"device with the sign bit set", [](FileSnapshot& s) { s.device = 0xFFFFFFFFFFFFFFFFull; },
       "1234;1700000001;999999999;1700000000.5;18446744073709551615;131;" + kDigestHex},
  };
  for (const auto& c : cases) {
    FileSnapshot s = sample();
    c.change(s);
    EXPECT_EQ(s.encode(), c.text) << c.label;
  }
  EXPECT_EQ(sample().content_digest(), kDigestHex);
}

TEST(FsopsSnapshotText, DecodesWhatItEncodes) {
  TempDir tmp;
  AuthorizedFolder folder = authorize(tmp.path());
  FileSnapshot original = sample();
  original.root = folder.root();
  // The order of the two rounds matters, because the creation time is removed from the shared
  // original and not put back afterwards.
  for (bool with_created : {true, false}) {
    if (!with_created) original.created.reset();
    auto decoded = folder.decode_snapshot("a.jpg", original.encode());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, original);
  }
}

TEST(FsopsSnapshotText, AcceptsLooseNumbersAndEitherHexCase) {
  std::string upper = kDigestHex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto decoded = FileSnapshot::decode("/r", "p", "+5;0005;+7;+12.0003;18446744073709551615;0;" + upper);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size, 5u);
  EXPECT_EQ(decoded->modified, (FileTime{5, 7}));
  EXPECT_EQ(decoded->created, (FileTime{12, 3}));
  EXPECT_EQ(decoded->device, 0xFFFFFFFFFFFFFFFFull);
  // Encoding again gives the one plain form: "+12.0003" was read as 12 seconds and 3 nanoseconds
  // and comes out as 12.3, and the digest returns to lower case. Two texts can therefore differ
  // and still describe the same snapshot, so compare decoded values and not texts.
  EXPECT_EQ(decoded->encode(), "5;5;7;12.3;18446744073709551615;0;" + kDigestHex);

  // These are the largest accepted times: the top of the signed 64-bit range for seconds and
  // 999999999 for nanoseconds. One more in either is refused by the next test.
  auto bounds = FileSnapshot::decode("/r", "p", "0;9223372036854775807;999999999;9223372036854775807.999999999;0;0;" + kDigestHex);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->modified.secs, INT64_MAX);
}

TEST(FsopsSnapshotText, RefusesEveryFlawAsChangedSinceReview) {
  // A correct ending lets most cases below have their single flaw in the first four fields, so
  // that nothing else can cause the refusal.
  const std::string good_tail = ";2049;131;" + kDigestHex;
  struct Case {
    const char* label;
    std::string text;
  };
  // Unreadable text gives the same error as a changed file, so callers need no separate path for
  // damaged records. 18446744073709551616 is 2 to the power 64, one above the largest size.
  // Replacing the first hex digit by "g" or "+" keeps the length at 64, so the character itself
  // has to be noticed.
  const std::vector<Case> cases = {
      {"six fields", "1;2;3;-;5;" + kDigestHex},
      {"eight fields", "1;2;3;-;5;6;" + kDigestHex + ";"},
      {"empty text", ""},
      {"dash as modification seconds", "1;-;3;-" + good_tail},
      {"negative size", "-1;2;3;-" + good_tail},
      {"size with a space", " 1;2;3;-" + good_tail},
      {"size with a trailing space", "1 ;2;3;-" + good_tail},
      {"empty size", ";2;3;-" + good_tail},
      {"plus alone", "+;2;3;-" + good_tail},
      {"two plus signs", "++1;2;3;-" + good_tail},
      {"size above 64 bits", "18446744073709551616;2;3;-" + good_tail},
      {"seconds above the signed range", "1;9223372036854775808;3;-" + good_tail},
      {"nanoseconds too large", "1;2;1000000000;-" + good_tail},
      {"created without a dot", "1;2;3;1700000000" + good_tail},
      {"created with empty seconds", "1;2;3;.5" + good_tail},
      {"created with empty nanoseconds", "1;2;3;5." + good_tail},
      {"created nanoseconds too large", "1;2;3;5.1000000000" + good_tail},
      {"created seconds above the signed range", "1;2;3;9223372036854775808.0" + good_tail},
      {"created with two dots", "1;2;3;5.1.2" + good_tail},
      {"created negative", "1;2;3;-5.1" + good_tail},
      {"device with a sign", "1;2;3;-;-2049;131;" + kDigestHex},
      {"inode hexadecimal", "1;2;3;-;2049;0x83;" + kDigestHex},
      {"digest of 63 characters", "1;2;3;-;2049;131;" + kDigestHex.substr(1)},
      {"digest of 65 characters", "1;2;3;-;2049;131;" + kDigestHex + "0"},
      {"digest with a non-hex character", "1;2;3;-;2049;131;g" + kDigestHex.substr(1)},
      {"digest with a sign", "1;2;3;-;2049;131;+" + kDigestHex.substr(1)},
  };
  for (const auto& c : cases) {
    auto decoded = FileSnapshot::decode("/r", "p", c.text);
    ASSERT_FALSE(decoded.has_value()) << c.label;
    EXPECT_EQ(decoded.error().kind(), SafetyErrorKind::ChangedSinceReview) << c.label;
  }
}

// ---- Metadata signature -----------------------------------------------------------------------

TEST(FsopsMetadataSignature, NormalisesAndChecksTimes) {
  // RawTime is the time as the file status gives it, and its fraction may be negative or too
  // large. FileTime is the normalised form, in which the nanoseconds run from 0 to 999999999.
  struct Case {
    const char* label;
    fsops::RawTime modified;
    std::optional<fsops::RawTime> created;
    std::optional<FileTime> expected_modified;  // nothing: "invalid timestamp"
    std::optional<FileTime> expected_created;
  };
  // A negative fraction borrows one second: {-5, -999999999} becomes -6 seconds and 1000000000 -
  // 999999999 = 1 nanosecond. This is done for times before 1970 only, so {5, -1} is an error.
  // With INT64_MIN seconds there is no lower second to borrow, and shifting would overflow.
  const std::vector<Case> cases = {
      {"ordinary", {10, 5}, fsops::RawTime{3, 4}, FileTime{10, 5}, FileTime{3, 4}},
      {"negative fraction before 1970", {0, -1}, std::nullopt, FileTime{-1, 999999999}, std::nullopt},
      {"negative seconds and fraction", {-5, -999999999}, std::nullopt, FileTime{-6, 1}, std::nullopt},
      {"negative fraction after 1970", {5, -1}, std::nullopt, std::nullopt, std::nullopt},
      {"fraction of a whole second", {5, 1000000000}, std::nullopt, std::nullopt, std::nullopt},
      {"invalid creation time counts as absent", {5, 0}, fsops::RawTime{5, 1000000000}, FileTime{5, 0},
       std::nullopt},
      {"smallest seconds are not shifted", {INT64_MIN, -1}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fsops::FileStatus status;
    status.size = 42;
    status.modified = c.modified;
    status.created = c.created;
    auto signature = metadata_signature(status);
    // A bad modification time fails the whole signature, because each snapshot needs one. A bad
    // creation time is merely dropped, since that field is optional.
    if (!c.expected_modified) {
      ASSERT_FALSE(signature.has_value()) << c.label;
      EXPECT_EQ(signature.error().text(), "invalid timestamp") << c.label;
      EXPECT_EQ(signature.error().kind(), IoError::Kind::InvalidData) << c.label;
      EXPECT_EQ(SafetyError::io(signature.error()).text(), "filesystem check failed: invalid timestamp");
      // No signature exists in this case, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(signature.has_value()) << c.label;
    EXPECT_EQ(signature->modified, *c.expected_modified) << c.label;
    EXPECT_EQ(signature->created, c.expected_created) << c.label;
    EXPECT_EQ(signature->size, 42u);
  }
}

}  // namespace
}  // namespace sorvane
