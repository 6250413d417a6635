// The commands over the real application state: a workspace and a pairing
// host opened the way the window opens them, on real photo folders, called
// through the dispatcher exactly as the interface calls them.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/app/app_state.h"
#include "sorvane/app/dispatcher.h"
#include "sorvane/app/app_config.h"
#include "sorvane/base/sqlite.h"
#include "sorvane/pairing/host.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/protocol/json.h"
#include "sorvane/workspace/desktop.h"
#include "workspace_fixture.h"

namespace sorvane::app {
namespace {

namespace json = protocol::json;
using namespace std::chrono_literals;
using workspace::testing::WorkspaceFixture;

constexpr auto kWait = 60s;  // a generous bound on an answer; never a speed check

// Throws on bad JSON, so a malformed answer ends the test with the text in the message instead of
// reading a value that is not there.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad JSON: " + std::string(text));
  return *v;
}

std::string text_of(const json::Value* v) { return v != nullptr && v->as_string() ? *v->as_string() : "<none>"; }

// Answers picks from a queue the test fills; an empty queue cancels.
class QueuedPicker : public FolderPicker {
 public:
  void push(PickResult result) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(result));
  }
  // The title is recorded before the queue is looked at, so cancelled picks leave a title too. The
  // lock lets the pick run on another thread than the test that fills the queue and reads the
  // titles.
  PickResult pick_folder(std::string_view title) override {
    std::lock_guard lock(mutex_);
    titles_.emplace_back(title);
    if (queue_.empty()) return PickResult::cancelled();
    // Moved out before pop_front, which destroys the front element.
    PickResult next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  std::mutex mutex_;
  std::deque<PickResult> queue_;
  std::vector<std::string> titles_;
};

// The first frame's width and height of a baseline or progressive JPEG.
std::pair<std::uint32_t, std::uint32_t> jpeg_size(const std::string& jpeg) {
  // The scan starts after the two bytes that open a JPEG. The bound keeps index i + 8, the
  // furthest one read in a pass, inside the string.
  for (std::size_t i = 2; i + 8 < jpeg.size();) {
    // Each segment has to begin with 0xFF. Anything else means the scan has lost its place, and
    // {0, 0} matches none of the expected sizes.
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return {0, 0};
    const unsigned marker = static_cast<unsigned char>(jpeg[i + 1]);
    // char may be signed, so the bytes go through unsigned char first; a byte such as 0xC0 would
    // otherwise widen to a negative number and spoil the combined value.
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(jpeg[k])); };
      // The frame header holds the height at i + 5 and the width at i + 7, so the pair is filled
      // in the opposite order. Width bytes 0x01 0x80 give 256 + 128 = 384.
      return {(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6)};
    }
    // The stored length counts its own two bytes but not the two marker bytes. A segment of length
    // 16 at i is therefore followed by the next marker at i + 18.
    i += 2 + length;
  }
  return {0, 0};
}

// Each character adds six bits, and as soon as eight are waiting the oldest eight leave as a byte.
// For "TQ==", T is 19 and Q is 16: the twelve bits hold 1232, and 1232 >> 4 is 77, the letter M.
// The four bits left over are dropped at the padding.
std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto at = alphabet.find(c);
    if (at == std::string::npos) throw std::runtime_error("not Base64");
    // Bits already written out are not cleared. They move up and fall off the unsigned 32-bit
    // value, and the mask below keeps them out of the next byte.
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Gives each test a fresh data folder, runtime, state and dispatcher. Members are destroyed in
// reverse order of declaration, so the dispatcher goes before the state, the state before the
// runtime, and the fixture with its folders last.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = rt::Runtime::start(2, 8);
    ASSERT_TRUE(started.has_value());
    runtime_ = std::move(*started);
    photos_ = fx_.photo_folder("photos", {"a.jpg", "b.jpg", "c.jpg"});
    // options() names this folder as the user's trash, so deleted photos stay inside the fixture's
    // folder.
    fx_.dir().make_dir("Trash");
    open();
  }
  // Runs before the members are destroyed, so the runtime stops while the dispatcher and the state
  // still exist.
  void TearDown() override { runtime_->stop(); }

  // Keeps the start inside the fixture: data, keychain and trash are all paths in its folder. No
  // address is suggested, so pairing stays off until a test turns it on, and the two programs name
  // paths that do not exist, so opening them fails without launching anything.
  StartOptions options() {
    StartOptions options;
    options.data_folder = fx_.data_folder();
    options.keychain_root = fx_.dir().join("keychain");
    options.runtime = runtime_.get();
    options.user_trash_folder = std::optional<std::string>(fx_.dir().join("Trash"));
    options.suggest_address = [] { return std::optional<std::string>(); };
    options.trash_opener = fx_.dir().join("no-such-opener");
    options.settings_program = fx_.dir().join("no-such-settings");
    return options;
  }

  // A failed ASSERT leaves just this function, but because SetUp calls it, the fatal failure still
  // keeps the test body from running on an empty state.
  void open() {
    auto state = open_app_state(options());
    ASSERT_TRUE(state.has_value()) << state.error();
    state_ = *state;
    dispatcher_ = std::make_unique<Dispatcher>(state_, picker_, *runtime_);
  }

  // Turns the dispatcher's callback into a blocking call: the callback fills a promise and the
  // test waits on its future. ok() and error() build on this and add the check of the outcome.
  CommandAnswer call(std::string_view name, std::string_view args = "{}") {
    // Shared with the callback, which may still run after the wait has given up; a promise on the
    // stack would be gone by then.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    const bool handled =
        dispatcher_->dispatch(name, parse(args), [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    // A name the dispatcher does not handle is reported at once, since the short circuit skips the
    // wait. The answer returned then has no text, which ok() and error() read as null.
    if (!handled || future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return {};
    }
    return future.get();
  }
  // The answer's value; fails the test when the command failed.
  json::Value ok(std::string_view name, std::string_view args = "{}") {
    CommandAnswer answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << " " << args << ": " << answer.json;
    return parse(answer.json.empty() ? "null" : answer.json);
  }
  // The answer's error text; fails the test when the command succeeded.
  std::string error(std::string_view name, std::string_view args = "{}") {
    CommandAnswer answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name << " " << args << ": " << answer.json;
    // The error arrives as a JSON string, so it is parsed to remove the quotes and escapes before
    // tests compare it with plain text.
    const json::Value value = parse(answer.json.empty() ? "null" : answer.json);
    return text_of(&value);
  }

  // Chooses `path` through the picker and answers the folder's id.
  std::string choose(const std::string& path) {
    // Queued before the call, because the command takes the pick while it runs; an empty queue
    // would count as a cancelled choice.
    picker_->push(PickResult::chosen(path));
    const json::Value info = ok("choose_folder");
    return text_of(info.find("id"));
  }
  // Builds an object of text members, such as {"name":"Best"}. Values are quoted and escaped, but
  // keys are written as they stand and must not need escaping. Arguments with numbers or booleans
  // are written out as raw JSON in the tests.
  static std::string args_of(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
    std::string out = "{";
    for (const auto& [key, value] : texts) {
      // The text is one character long while it holds just the brace, so a comma goes before each
      // pair except the first.
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(key) + "\":";
      json::write_string(out, value);
    }
    return out + "}";
  }
  // Records a decision on `filename` as a phone does: it expects the file's
  // current content.
  void decide(const std::string& folder_id, std::string_view filename, protocol::DecisionAction action,
              std::optional<std::string> destination = std::nullopt) {
    namespace wt = workspace::testing;
    auto opened = state_->desktop->folder(folder_id);
    ASSERT_TRUE(opened.has_value());
    // The snapshot supplies the digest the decision will expect, so the file must exist and must
    // not change between this line and the confirmation.
    auto snapshot = opened->snapshot(filename);
    ASSERT_TRUE(snapshot.has_value());
    protocol::PendingDecision made = wt::decision(folder_id, image_id(folder_id, filename), action, destination);
    made.expected_image_revision = snapshot->content_digest();
    // Recorded on the workspace itself, not through the dispatcher; session_overview then shows it
    // as pending.
    ASSERT_TRUE(wt::record_decision(*state_->desktop, made).has_value());
  }
  // Looks the id up through list_folders, so a file written after the last scan needs a rescan
  // first. An unknown folder or filename gives an empty string.
  std::string image_id(const std::string& folder_id, std::string_view filename) {
    const json::Value folders = ok("list_folders");
    for (const json::Value& folder : folders.items()) {
      if (text_of(folder.find("id")) != folder_id) continue;
      for (const json::Value& image : folder.find("images")->items()) {
        if (text_of(image.find("filename")) == filename) return text_of(image.find("id"));
      }
    }
    return {};
  }

  WorkspaceFixture fx_;
  std::string photos_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<QueuedPicker> picker_ = std::make_shared<QueuedPicker>();
  std::shared_ptr<const AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(CommandsTest, FoldersAreChosenListedRescannedAndForgotten) {
  EXPECT_EQ(call("list_folders").json, "[]");

  // Cancelled, then an item with no local path: nothing opens.
  EXPECT_TRUE(ok("choose_folder").is_null());
  picker_->push(PickResult::not_local());
  EXPECT_EQ(error("choose_folder"), "Choose a folder on this computer.");
  EXPECT_EQ(call("list_folders").json, "[]");
  // Both calls asked the picker, with the same title; the cancelled one counts as well.
  EXPECT_EQ(picker_->titles(), (std::vector<std::string>{"Choose a photo folder", "Choose a photo folder"}));

  picker_->push(PickResult::chosen(photos_));
  const json::Value info = ok("choose_folder");
  const std::string id = text_of(info.find("id"));
  EXPECT_EQ(text_of(info.find("name")), "photos");
  EXPECT_EQ(info.find("images")->items().size(), 3u);
  const json::Value listed = ok("list_folders");
  ASSERT_EQ(listed.items().size(), 1u);
  // Both sides run commands, and C++ does not fix which argument is evaluated first. The result is
  // the same either way, because choosing an open folder again adds nothing to the list. The raw
  // texts also show that both commands describe a folder identically.
  EXPECT_EQ(call("list_folders").json, "[" + [&] {
    picker_->push(PickResult::chosen(photos_));
    return call("choose_folder").json;  // choosing it again answers the same folder
  }() + "]");

  // A rescan sees a new file; an unknown folder is refused.
  fx_.dir().write_file("photos/d.jpg", workspace::testing::jpeg_bytes(20, 10, 9));
  const json::Value rescanned = ok("rescan_folder", args_of({{"folderId", id}}));
  EXPECT_EQ(text_of(rescanned.find("id")), id);
  // Three photos from the fixture and the new d.jpg; the id stays the same, so ids held by the
  // interface survive a rescan.
  EXPECT_EQ(rescanned.find("images")->items().size(), 4u);
  EXPECT_FALSE(error("rescan_folder", args_of({{"folderId", "nope"}})).empty());

  // Destination subfolders.
  EXPECT_EQ(call("list_subfolders", args_of({{"folderId", id}})).json, "[]");
  // Creating a subfolder answers the whole list of subfolders, not just the new name.
  EXPECT_EQ(call("create_subfolder", args_of({{"folderId", id}, {"name", "Best"}})).json, R"(["Best"])");
  EXPECT_EQ(call("list_subfolders", args_of({{"folderId", id}})).json, R"(["Best"])");
  struct Refusal {
    const char* command;
    std::string args;
    const char* text;
  };
  // The two subfolder commands answer short codes, while the other two answer whole sentences. The
  // first row depends on Best having been created above.
  const Refusal refusals[] = {
      {"create_subfolder", args_of({{"folderId", id}, {"name", "Best"}}), "already_exists"},
      {"create_subfolder", args_of({{"folderId", id}, {"name", "a/b"}}), "invalid_name"},
      {"create_subfolder", args_of({{"folderId", "nope"}, {"name", "New"}}), "unknown_folder"},
      {"list_subfolders", args_of({{"folderId", "nope"}}), "unknown_folder"},
      {"disk_access_blocked", args_of({{"folderId", "nope"}}), "That folder is no longer open."},
      {"session_overview", args_of({{"folderId", "nope"}}), "That folder is no longer open."},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(error(r.command, r.args), r.text) << r.command << " " << r.args;
  EXPECT_EQ(call("disk_access_blocked", args_of({{"folderId", id}})).json, "false");

  // Forgetting: an unknown id is fine; the folder leaves the list.
  EXPECT_EQ(call("revoke_folder", args_of({{"folderId", "nope"}})).json, "null");
  EXPECT_EQ(call("revoke_folder", args_of({{"folderId", id}})).json, "null");
  EXPECT_EQ(call("list_folders").json, "[]");
}

TEST_F(CommandsTest, ANinthFolderIsRefusedButAnOpenOneCanBeChosenAgain) {
  std::vector<std::string> ids;
  // Fills the limit of eight exactly. The ids are kept in order, so ids[3] belongs to f3.
  for (int i = 0; i < 8; ++i) {
    ids.push_back(choose(fx_.photo_folder("f" + std::to_string(i), {"x.jpg"})));
  }
  picker_->push(PickResult::chosen(fx_.photo_folder("ninth", {"x.jpg"})));
  EXPECT_EQ(error("choose_folder"), "Eight folders are already open. Remove access to one before choosing another.");
  // With the limit reached, a folder that is already open has to be recognised before the count is
  // held against it. The same id comes back and the list stays at eight.
  EXPECT_EQ(choose(fx_.dir().join("f3")), ids[3]);
  EXPECT_EQ(ok("list_folders").items().size(), 8u);
}

TEST_F(CommandsTest, PreviewsAreJpegDataUrlsOfTheSizeTheyName) {
  // Written before the folder is chosen, so the first scan finds it.
  fx_.dir().write_file("photos/wide.jpg", workspace::testing::jpeg_bytes(1000, 500, 3));
  const std::string id = choose(photos_);
  const std::string image = image_id(id, "wide.jpg");
  ASSERT_FALSE(image.empty());
  struct Case {
    const char* detail;
    std::uint32_t width, height;
  };
  // Without detail the 1000 by 500 photo is reduced to a width of 384, and the height follows in
  // proportion: 500 * 384 / 1000 = 192. With detail this photo keeps its own size.
  for (const Case c : {Case{"false", 384, 192}, Case{"true", 1000, 500}}) {
    const json::Value preview = ok("image_preview", R"({"folderId":")" + id + R"(","imageId":")" + image +
                                                        R"(","detail":)" + c.detail + "}");
    const std::string url = text_of(preview.find("dataUrl"));
    ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,")) << url.substr(0, 40);
    // 23 is the length of the prefix checked just above; what follows is the Base64 text.
    const std::string_view encoded = std::string_view(url).substr(23);
    // Padded Base64 comes in groups of four characters.
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(preview.find("width")->as_u32(), c.width) << c.detail;
    EXPECT_EQ(preview.find("height")->as_u32(), c.height) << c.detail;
    // The size is read from the image data itself, so a preview whose width and height members
    // disagree with its picture fails here.
    EXPECT_EQ(jpeg_size(base64_decode(encoded)), std::make_pair(c.width, c.height)) << c.detail;
  }
  EXPECT_FALSE(error("image_preview", R"({"folderId":")" + id + R"(","imageId":"nope","detail":false})").empty());
}

TEST_F(CommandsTest, PendingDecisionsAreConfirmedUndoneAndListedInTheHistory) {
  const std::string id = choose(photos_);
  // The subfolder has to exist before the overview is read, because a decision names its
  // destination by the id listed there and not by the folder's name.
  ok("create_subfolder", args_of({{"folderId", id}, {"name", "Best"}}));
  const json::Value before = ok("session_overview", args_of({{"folderId", id}}));
  ASSERT_EQ(before.find("destinations")->items().size(), 1u);
  const std::string best = text_of(before.find("destinations")->items()[0].find("id"));

  using protocol::DecisionAction;
  // Three decisions with different ends: a.jpg goes to the trash, b.jpg moves into Best, and c.jpg
  // is skipped, which leaves the file where it is.
  decide(id, "a.jpg", DecisionAction::Delete);
  decide(id, "b.jpg", DecisionAction::Keep, best);
  decide(id, "c.jpg", DecisionAction::Skip);

  const json::Value session = ok("session_overview", args_of({{"folderId", id}}));
  // Read after the last decision, so it stands for the pending changes as they are now. The
  // confirmation has to name this same revision.
  const std::uint64_t revision = *session.find("revision")->as_u64();
  ASSERT_EQ(session.find("pending")->items().size(), 3u);

  // A confirmation of what was not shown changes nothing.
  EXPECT_EQ(error("confirm_pending_batch",
                  R"({"folderId":")" + id + R"(","expectedRevision":)" + std::to_string(revision + 1) + "}"),
            "The pending changes were updated since you reviewed them. Review them again.");
  // The refusal must come before the first file is touched, not after part of the batch.
  EXPECT_TRUE(fx_.dir().exists("photos/a.jpg"));

  const json::Value reports =
      ok("confirm_pending_batch", R"({"folderId":")" + id + R"(","expectedRevision":)" + std::to_string(revision) + "}");
  ASSERT_EQ(reports.items().size(), 2u);  // the skip stays pending
  for (const json::Value& report : reports.items()) {
    EXPECT_TRUE(text_of(report.find("operationId")).starts_with("desktop-")) << text_of(report.find("operationId"));
    EXPECT_EQ(text_of(report.find("status")), "applied");
    // The member is present and null on success. It is not left out, so find() can be followed
    // without a check.
    EXPECT_TRUE(report.find("code")->is_null());
  }
  EXPECT_FALSE(fx_.dir().exists("photos/a.jpg"));
  EXPECT_TRUE(fx_.dir().exists("photos/Best/b.jpg"));
  const json::Value after = ok("session_overview", args_of({{"folderId", id}}));
  ASSERT_EQ(after.find("pending")->items().size(), 1u);
  // The revision is current this time, yet the skip that remains gives nothing to apply. It is
  // read again from the new overview because the old number belongs to the state before the
  // confirmation.
  EXPECT_EQ(error("confirm_pending_batch",
                  R"({"folderId":")" + id + R"(","expectedRevision":)" +
                      std::to_string(*after.find("revision")->as_u64()) + "}"),
            "There are no pending changes to apply.");
  EXPECT_EQ(call("discard_pending_decision", args_of({{"folderId", id}, {"imageId", image_id(id, "c.jpg")}})).json,
            "null");
  // Discarding where no decision exists gives the same answer as a real discard, so repeating the
  // command does no harm.
  EXPECT_EQ(call("discard_pending_decision", args_of({{"folderId", id}, {"imageId", "no-decision"}})).json, "null");
  EXPECT_TRUE(ok("session_overview", args_of({{"folderId", id}})).find("pending")->items().empty());

  // The history, newest first, with what may be done with each entry.
  const json::Value history = ok("list_operations");
  // Trash and move each leave an entry; the skip leaves none.
  ASSERT_EQ(history.items().size(), 2u);
  std::string trashed, moved;
  for (const json::Value& row : history.items()) {
    EXPECT_EQ(text_of(row.find("state")), "applied");
    EXPECT_EQ(text_of(row.find("origin")), "desktop");
    EXPECT_EQ(text_of(row.find("folderName")), "photos");
    // An applied entry in an open folder can be undone. It has nothing to reconcile, which is why
    // reconcile_operation answers not_in_flight for it below.
    EXPECT_EQ(row.find("canUndo")->as_bool(), true);
    EXPECT_EQ(row.find("canReconcile")->as_bool(), false);
    (text_of(row.find("kind")) == "trash" ? trashed : moved) = text_of(row.find("id"));
  }
  ASSERT_FALSE(trashed.empty());
  ASSERT_FALSE(moved.empty());

  // Undo and reconcile report what happened in the status of a successful answer, even when
  // nothing was changed. An unknown operation id is an error instead, so those calls go through
  // error().
  const auto action = [&](const char* command, const std::string& operation) {
    const json::Value info = ok(command, args_of({{"operationId", operation}}));
    return text_of(info.find("status"));
  };
  EXPECT_EQ(action("undo_operation", trashed), "undone");
  EXPECT_TRUE(fx_.dir().exists("photos/a.jpg"));
  // The repeated undo changes nothing and says so; it does not fail.
  EXPECT_EQ(action("undo_operation", trashed), "already_undone");
  EXPECT_EQ(action("reconcile_operation", moved), "not_in_flight");
  EXPECT_EQ(error("undo_operation", args_of({{"operationId", "nope"}})), "Unknown operation.");
  EXPECT_EQ(error("reconcile_operation", args_of({{"operationId", "nope"}})), "Unknown operation.");
  const json::Value after_undo = ok("list_operations");
  for (const json::Value& row : after_undo.items()) {
    if (text_of(row.find("id")) == trashed) {
      EXPECT_EQ(row.find("undone")->as_bool(), true);
      EXPECT_EQ(row.find("canUndo")->as_bool(), false);
    }
  }

  // Once the folder is closed its entries can no longer be acted on.
  ok("revoke_folder", args_of({{"folderId", id}}));
  // Closing the folder keeps its entries in the history, but the folder's name is gone and undo is
  // no longer offered.
  const json::Value closed = ok("list_operations");
  for (const json::Value& row : closed.items()) {
    EXPECT_TRUE(row.find("folderName")->is_null());
    EXPECT_EQ(row.find("canUndo")->as_bool(), false);
  }
  // This move was not undone earlier, so just the closed folder stands in the way. The last check
  // shows that b.jpg was left in Best.
  EXPECT_EQ(action("undo_operation", moved), "folder_closed");
  EXPECT_EQ(action("reconcile_operation", moved), "folder_closed");
  EXPECT_TRUE(fx_.dir().exists("photos/Best/b.jpg"));
}

TEST_F(CommandsTest, EveryUndoCarriesItsOwnRequestId) {
  const std::string id = choose(photos_);
  decide(id, "a.jpg", protocol::DecisionAction::Delete);
  // The number is copied out within this statement. The parsed answer is a temporary and is
  // destroyed at its end, so a pointer from find() must not be kept.
  const auto revision = *ok("session_overview", args_of({{"folderId", id}})).find("revision")->as_u64();
  ok("confirm_pending_batch", R"({"folderId":")" + id + R"(","expectedRevision":)" + std::to_string(revision) + "}");
  const std::string operation = text_of(ok("list_operations").items().at(0).find("id"));
  ok("undo_operation", args_of({{"operationId", operation}}));
  // The second undo finds the file already restored, so it must not disturb the receipt of the
  // first.
  ok("undo_operation", args_of({{"operationId", operation}}));

  // The receipt holds the request id of the undo that restored the file.
  auto journal = sqlite::Connection::open(fx_.data_folder() + "/operations.sqlite3", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(journal.has_value());
  auto statement = journal->prepare("SELECT request_id FROM undo_receipts_v1");
  ASSERT_TRUE(statement.has_value());
  auto row = statement->step();
  // Two things are checked: the step itself worked, and it produced a row. Reading the column is
  // meaningful just when both hold.
  ASSERT_TRUE(row.has_value() && *row);
  const std::string id_text = statement->column_text(0);
  // 13 characters of "desktop-undo-" and 36 of the UUID make 49. The fatal check also keeps the
  // fixed positions read below inside the text.
  ASSERT_EQ(id_text.size(), 49u) << id_text;
  EXPECT_TRUE(id_text.starts_with("desktop-undo-"));
  const std::string uuid = id_text.substr(13);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // The dashes split the UUID into groups of 8, 4, 4, 4 and 12 digits: the first follows 8
    // digits, the second 8 + 1 + 4 = 13 characters, and so on.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-') << uuid;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(uuid[i])) && !std::isupper(uuid[i])) << uuid;
    }
  }
  // The third group opens with the version, and 4 marks a random UUID.
  EXPECT_EQ(uuid[14], '4') << uuid;
  // The top two bits of this digit are the variant, binary 10, which leaves the values 8, 9, a and
  // b.
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
}

TEST_F(CommandsTest, PairingIsTurnedOnInvitesPhonesAndIsTurnedOff) {
  const json::Value off = ok("pairing_service_status");
  EXPECT_EQ(off.find("running")->as_bool(), false);
  EXPECT_TRUE(off.find("bindAddress")->is_null());
  EXPECT_TRUE(off.find("port")->is_null());

  // The folder check comes before the service check.
  EXPECT_EQ(error("create_pairing_invitation"),
            "Choose a photo folder first. A phone can only be paired to folders you have opened.");
  const std::string id = choose(photos_);
  // With a folder open the first check passes, and the missing service is now what stops the
  // invitation.
  EXPECT_EQ(error("create_pairing_invitation"), "Turn pairing on first.");

  const json::Value on = ok("start_pairing_service", R"({"bindHost":"127.0.0.1"})");
  EXPECT_EQ(on.find("running")->as_bool(), true);
  EXPECT_EQ(text_of(on.find("bindAddress")), "127.0.0.1");
  EXPECT_EQ(on.find("loopbackOnly")->as_bool(), true);
  EXPECT_EQ(text_of(on.find("fingerprint")).size(), 64u);
  // Kept for comparison with the endpoint of each invitation below.
  const auto port = on.find("port")->as_u64();
  ASSERT_TRUE(port.has_value());
  // Even the address already in use is refused while pairing is on.
  EXPECT_EQ(error("start_pairing_service", R"({"bindHost":"127.0.0.1"})"),
            "Pairing is already on. Stop it before changing the address.");

  // Lifetimes: absent or null give 300 s, the rest is clamped to 30..900 s.
  struct Ttl {
    const char* args;
    std::int64_t seconds;
  };
  for (const Ttl t : {Ttl{"{}", 300}, Ttl{R"({"ttlSecs":null})", 300}, Ttl{R"({"ttlSecs":0})", 30},
                      Ttl{R"({"ttlSecs":-5})", 30}, Ttl{R"({"ttlSecs":901})", 900}}) {
    // The clock is read before and after the call. The expiry is worked out in between, so it must
    // lie from before + seconds to after + seconds, however long the command takes.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const json::Value invitation = ok("create_pairing_invitation", t.args);
    const std::int64_t expires = *invitation.find("expiresAtUnix")->as_i64();
    EXPECT_GE(expires, before + t.seconds) << t.args;
    EXPECT_LE(expires, static_cast<std::int64_t>(std::time(nullptr)) + t.seconds) << t.args;
    EXPECT_EQ(text_of(invitation.find("endpoint")), "https://127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(invitation.find("loopbackOnly")->as_bool(), true);
    ASSERT_EQ(invitation.find("folders")->items().size(), 1u);
    EXPECT_EQ(text_of(invitation.find("folders")->items()[0].find("id")), id);
    EXPECT_TRUE(text_of(invitation.find("payloadJson")).starts_with(R"({"version":2,"desktopId":")"));
  }
  // A fraction of a second is refused, not rounded, unlike whole numbers out of range, which are
  // clamped.
  EXPECT_FALSE(error("create_pairing_invitation", R"({"ttlSecs":1.5})").empty());

  // A phone pairs; it is listed, revoked once, and listed as revoked.
  EXPECT_EQ(call("list_paired_devices").json, "[]");
  const std::vector<std::string> sources{id};
  // The phone's part is played on the store directly: the invitation's token is redeemed without a
  // network request, and the commands then see a paired device.
  auto invitation = state_->pairing->store_for_test()->create_invitation(300, sources);
  ASSERT_TRUE(invitation.has_value());
  auto issued = state_->pairing->store_for_test()->redeem_invitation(invitation->token.view(), "Phone", 100'000);
  // The outer result says whether the store could do its work, the inner one whether it issued a
  // credential, so both are checked before the device id is read.
  ASSERT_TRUE(issued.has_value() && issued->has_value());
  const std::string device = (*issued)->device_id;
  const json::Value devices = ok("list_paired_devices");
  ASSERT_EQ(devices.items().size(), 1u);
  EXPECT_EQ(text_of(devices.items()[0].find("name")), "Phone");
  // Devices list their folders by name, whereas the invitation above was made from folder ids.
  EXPECT_EQ(text_of(&devices.items()[0].find("folders")->items().at(0)), "photos");
  EXPECT_TRUE(devices.items()[0].find("revokedAt")->is_null());
  // A folder chosen later is shared with the paired phone.
  choose(fx_.photo_folder("later", {"x.jpg"}));
  const json::Value shared = ok("list_paired_devices");
  EXPECT_EQ(shared.items().at(0).find("folders")->items().size(), 2u);
  // The answer tells whether this call changed anything: true for the first revocation, false for
  // the repeat.
  EXPECT_EQ(call("revoke_paired_device", args_of({{"deviceId", device}})).json, "true");
  EXPECT_EQ(call("revoke_paired_device", args_of({{"deviceId", device}})).json, "false");
  EXPECT_FALSE(ok("list_paired_devices").items().at(0).find("revokedAt")->is_null());

  for (int i = 0; i < 2; ++i) {  // stopping while off answers the same
    const json::Value stopped = ok("stop_pairing_service");
    EXPECT_EQ(stopped.find("running")->as_bool(), false);
    EXPECT_TRUE(stopped.find("bindAddress")->is_null());
    EXPECT_TRUE(stopped.find("port")->is_null());
  }
  EXPECT_EQ(error("start_pairing_service", R"({"bindHost":"0.0.0.0"})"),
            "Pairing only listens on this computer or a private network address, never on all interfaces or a public "
            "address.");
  // The refused address left pairing off. Folders are still open, so the answer names the service
  // and not a missing folder.
  EXPECT_EQ(error("create_pairing_invitation"), "Turn pairing on first.");
}

TEST_F(CommandsTest, AFolderThatCannotBeSharedStaysOpen) {
  // Poisoned before the choice, so the workspace can open the folder while sharing it through the
  // pairing store fails. The later list shows that this failure does not take the opened folder
  // back.
  state_->pairing->store_for_test()->poison_for_test();
  picker_->push(PickResult::chosen(photos_));
  EXPECT_EQ(error("choose_folder"), "The folder could not be shared with your phone.");
  const json::Value listed = ok("list_folders");
  ASSERT_EQ(listed.items().size(), 1u);
  EXPECT_EQ(text_of(listed.items()[0].find("name")), "photos");
}

TEST_F(CommandsTest, ProgramsThatCannotStartAnswerTheirTexts) {
  // options() points both programs at paths that do not exist, so each start fails.
  EXPECT_EQ(error("open_trash"), "The Trash folder could not be opened.");
  EXPECT_EQ(error("open_disk_access_settings"), "Settings could not be opened.");
}

TEST_F(CommandsTest, APoisonedWorkspaceAnswersThatItIsUnavailable) {
  const std::string id = choose(photos_);
  const std::string folder = args_of({{"folderId", id}});
  // The folder is chosen before the locks are poisoned, because a poisoned workspace refuses
  // changes and the test needs a valid id.
  state_->desktop->poison_for_test(workspace::WorkspaceLock::Gate);
  state_->desktop->poison_for_test(workspace::WorkspaceLock::Sessions);
  const std::string unavailable = "The desktop workspace is unavailable. Restart the desktop app.";
  // Revision 0 plays no part in the outcome: the answer is about the workspace and not about
  // outdated pending changes.
  EXPECT_EQ(error("confirm_pending_batch", R"({"folderId":")" + id + R"(","expectedRevision":0})"), unavailable);
  EXPECT_EQ(error("rescan_folder", folder), unavailable);
  // Reads that never wait for the gate still answer.
  EXPECT_EQ(ok("list_folders").items().size(), 1u);
}

// ---------------------------------------------------------------------------
// Start-up.

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = rt::Runtime::start(2, 8);
    ASSERT_TRUE(started.has_value());
    runtime_ = std::move(*started);
  }
  void TearDown() override { runtime_->stop(); }

  // Takes the fixture as an argument so that each case can start on its own data folder. When
  // decided is given, the callback writes through that pointer, so it must outlive the call that
  // opens the state.
  StartOptions options(const WorkspaceFixture& fx, std::optional<std::string> address,
                       std::optional<bool>* decided = nullptr) {
    StartOptions options;
    options.data_folder = fx.data_folder();
    options.keychain_root = fx.dir().join("keychain");
    options.runtime = runtime_.get();
    options.user_trash_folder = std::optional<std::string>();
    options.suggest_address = [address] { return address; };
    if (decided != nullptr) options.auto_start_decided_for_test = [decided](bool start) { *decided = start; };
    return options;
  }

  // A status that cannot be read counts as not running, so a loop that waits for the start just
  // asks again.
  bool running(const AppState& state) {
    auto status = runtime_->block_on(state.pairing->status());
    return status.has_value() && status->running;
  }

  WorkspaceFixture fx_;
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(StartUpTest, PairingStartsByItselfOnlyForAPairedPhoneAndAnAddress) {
  enum class Phone { None, Live, Revoked, Expired };
  struct Case {
    const char* name;
    Phone phone;
    std::optional<std::string> address;
    bool starts;
  };
  // An expired credential still starts pairing but a revoked one does not, so the rule asks
  // whether the phone was revoked, not whether its credential is valid today. A phone without an
  // address is not enough.
  const Case cases[] = {
      {"no paired phone", Phone::None, "127.0.0.1", false},
      {"only a revoked phone", Phone::Revoked, "127.0.0.1", false},
      {"a phone but no address", Phone::Live, std::nullopt, false},
      {"a paired phone", Phone::Live, "127.0.0.1", true},
      {"an expired credential still counts", Phone::Expired, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, hiding the member fx_, so a phone paired in one case cannot
    // affect the next.
    WorkspaceFixture fx;
    fx.photo_folder("photos", {"a.jpg"});
    // The first state lives just inside this block. Its end gives up the data folder; held longer,
    // the start below would be refused as already running.
    if (c.phone != Phone::None) {
      // A first run pairs the phone, then the application starts again.
      auto first = open_app_state(options(fx, std::nullopt));
      ASSERT_TRUE(first.has_value()) << first.error();
      // The folder is opened on the workspace directly, which gives the id that the invitation
      // needs.
      auto listing = (*first)->desktop->authorize_selection(fx.dir().join("photos"));
      ASSERT_TRUE(listing.has_value());
      auto store = (*first)->pairing->store_for_test();
      const std::vector<std::string> sources{(*listing)->id};
      auto invitation = store->create_invitation(300, sources);
      ASSERT_TRUE(invitation.has_value());
      auto issued = store->redeem_invitation(invitation->token.view(), "Phone", 100'000);
      ASSERT_TRUE(issued.has_value() && issued->has_value());
      if (c.phone == Phone::Revoked) {
        ASSERT_TRUE(store->revoke_device((*issued)->device_id).has_value());
      }
      if (c.phone == Phone::Expired) {
        // The expiry is set in the database file itself, so the next start finds a credential that
        // has run out but was not revoked.
        ASSERT_EQ(workspace::testing::exec_sql(fx.data_folder() + "/pairing.sqlite3",
                                               "UPDATE devices_v1 SET expires_at = 1"),
                  "");
      }
    }
    // Starts empty, and an empty optional equals neither true nor false. A start that made no
    // decision therefore fails the comparison below, even in the cases that expect false.
    std::optional<bool> decided;
    auto state = open_app_state(options(fx, c.address, &decided));
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(decided, c.starts);
    // The decision is already known when the state has opened, but the service comes up later, so
    // just these cases wait for it.
    if (c.starts) {
      // The start runs on the runtime; nothing waits for it but this test.
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (!running(**state) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      // Asked once more, because the loop may have ended at the deadline and not by finding the
      // service running.
      EXPECT_TRUE(running(**state));
      (void)runtime_->block_on((*state)->pairing->stop());
    }
  }
}

TEST_F(StartUpTest, AStoreThatCannotBeOpenedStopsTheStartWithItsText) {
  // The pairing store's file is a folder.
  fx_.dir().make_dir("data/pairing.sqlite3");
  // The folder has to stand in the store's place before this call, since the store is opened
  // during the start.
  auto state = open_app_state(options(fx_, std::nullopt));
  // One store that fails is enough to give no state at all, so the caller has just the text to
  // show.
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), "The paired-device list could not be opened.");
  EXPECT_EQ(startup_failure_message(state.error()),
            "Sorvane could not start.\n\nThe paired-device list could not be opened.");
}

}  // namespace
}  // namespace sorvane::app
