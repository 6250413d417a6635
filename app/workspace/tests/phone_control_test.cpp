// A phone's control requests on real folders: the session messages and their
// pages, decisions under the revision rules, session resets, subfolders
// opened as folders of their own (only those offered, never one outside,
// even when the directory is swapped meanwhile) and new subfolders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/protocol/json.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/destinations.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

namespace json = protocol::json;
using pairing::ControlReply;
using protocol::ClientBody;
using protocol::ErrorCode;
using testing::WorkspaceFixture;

std::string text_of(const json::Value* v) { return v != nullptr && v->as_string() ? *v->as_string() : "<none>"; }

class PhoneControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.photo_folder("photos", {"a.jpg", "b.jpg", "c.jpg"});
    fx_.dir().make_dir("photos/Best");
    open();
  }
  void open(DesktopOptions options = {}) {
    options.poster = testing::no_poster;
    // One workspace per data folder: the one before goes first.
    desktop_.reset();
    desktop_ = fx_.open(std::move(options));
    auto listing = desktop_->authorize_selection(fx_.dir().join("photos"));
    ASSERT_TRUE(listing);
    listing_ = *listing;
    id_ = listing_->id;
  }
  std::string image(std::string_view name) { return testing::image_id_of(*listing_, name); }

  ControlReply control(ClientBody::Kind kind) { return desktop_->control("device", id_, ClientBody{std::move(kind)}); }
  json::Value message(ClientBody::Kind kind) {
    ControlReply reply = control(std::move(kind));
    const json::Value* value = reply.message_value();
    EXPECT_NE(value, nullptr);
    return value != nullptr ? *value : json::Value();
  }
  std::uint64_t revision() { return testing::session_of(*desktop_, id_)->revision; }

  ControlReply set(const protocol::PendingDecision& d) { return control(ClientBody::SetDecision{"s", d}); }

  // Puts `count` decisions on made-up image ids straight into the session
  // (the reads never look at the images).
  void fill_session(int count) {
    auto sessions = desktop_->open_sessions().lock();
    auto& pending = (*sessions)->at(id_).pending;
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "img-%03d", i);
      pending.emplace(name, testing::decision(id_, name));
    }
  }

  WorkspaceFixture fx_;
  std::shared_ptr<Desktop> desktop_;
  browser::SharedListing listing_;
  std::string id_;
};

std::vector<std::string> decision_ids(const json::Value& message) {
  std::vector<std::string> ids;
  if (const json::Value* list = message.find("decisions")) {
    for (const json::Value& d : list->items()) ids.push_back(text_of(d.find("image")->find("id")));
  }
  return ids;
}

TEST_F(PhoneControlTest, ResumeAnswersTheFirstHundredDecisions) {
  fill_session(150);
  const json::Value reply = message(ClientBody::Resume{"s", 99});
  EXPECT_EQ(text_of(reply.find("type")), "session");
  EXPECT_EQ(text_of(reply.find("sessionId")), "session-" + id_);
  EXPECT_EQ(json::to_sorted(*reply.find("source")), R"({"id":")" + id_ + R"(","kind":"computer"})");
  EXPECT_EQ(reply.find("revision")->as_u64(), revision());
  EXPECT_FALSE(reply.contains("nextCursor"));
  const auto ids = decision_ids(reply);
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "img-000");
  EXPECT_EQ(ids.back(), "img-099");

  EXPECT_EQ(desktop_->control("device", std::string(32, '0'), ClientBody{ClientBody::Resume{"s", 0}}),
            ControlReply::unavailable());
  desktop_->poison_for_test(WorkspaceLock::Sessions);
  EXPECT_EQ(control(ClientBody::Resume{"s", 0}), ControlReply::unavailable());
}

TEST_F(PhoneControlTest, DecisionPagesByCursor) {
  fill_session(250);
  const std::uint64_t rev = revision();
  struct Case {
    std::optional<std::string> cursor;
    std::uint32_t limit;
    std::size_t count;
    std::string first;
    std::optional<std::string> next;  // none: null
  };
  const Case cases[] = {
      {std::nullopt, 100, 100, "img-000", "100"},
      {"+5", 10, 10, "img-005", "15"},
      {"150", 100, 100, "img-150", std::nullopt},
      {"200", 100, 50, "img-200", std::nullopt},
      {"250", 100, 0, "", std::nullopt},
      {"1000", 100, 0, "", std::nullopt},
      {"18446744073709551615", 100, 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("null"));
    const json::Value reply = message(ClientBody::ListDecisions{"s", rev, c.cursor, c.limit});
    EXPECT_EQ(text_of(reply.find("type")), "decisions");
    EXPECT_EQ(reply.find("revision")->as_u64(), rev);
    const auto ids = decision_ids(reply);
    ASSERT_EQ(ids.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(ids.front(), c.first);
    }
    ASSERT_TRUE(reply.contains("nextCursor"));
    if (c.next) {
      EXPECT_EQ(text_of(reply.find("nextCursor")), *c.next);
    } else {
      EXPECT_TRUE(reply.find("nextCursor")->is_null());
    }
  }
  // The revision is checked before the cursor is read.
  EXPECT_EQ(control(ClientBody::ListDecisions{"s", rev + 1, "abc", 10}), ControlReply::stale_revision());
  for (const char* bad : {"abc", "-1", "", "18446744073709551616"}) {
    EXPECT_EQ(control(ClientBody::ListDecisions{"s", rev, std::string(bad), 10}), ControlReply::unavailable()) << bad;
  }
}

TEST_F(PhoneControlTest, DecisionsFollowTheRevisionRules) {
  const std::string a = image("a.jpg");
  const std::uint64_t start = revision();
  auto d = [&](std::uint64_t rev, protocol::DecisionAction action = protocol::DecisionAction::Delete,
               std::optional<std::string> destination = std::nullopt) {
    return testing::decision(id_, a, action, std::move(destination), rev);
  };
  EXPECT_EQ(set(d(2)), ControlReply::stale_revision()) << "a first decision is revision 1";
  EXPECT_EQ(revision(), start);

  const json::Value saved = *set(d(1)).message_value();
  EXPECT_EQ(text_of(saved.find("type")), "decision_saved");
  EXPECT_EQ(saved.find("revision")->as_u64(), start + 1);
  EXPECT_EQ(json::to_sorted(*saved.find("decision")), json::to_sorted(d(1).to_value()));

  // The same decision again changes nothing.
  EXPECT_EQ(set(d(1)).message_value()->find("revision")->as_u64(), start + 1);
  EXPECT_EQ(revision(), start + 1);

  EXPECT_EQ(set(d(3, protocol::DecisionAction::Keep)), ControlReply::stale_revision()) << "skips a revision";
  EXPECT_EQ(set(d(1, protocol::DecisionAction::Keep)), ControlReply::stale_revision()) << "same revision, other decision";
  const ControlReply replaced = set(d(2, protocol::DecisionAction::Keep, "Best"));
  ASSERT_NE(replaced.message_value(), nullptr);
  EXPECT_EQ(revision(), start + 2);

  // An image the folder does not list, or a destination that is not there.
  EXPECT_EQ(set(testing::decision(id_, "0123456789abcdef0123456789abcdef")), ControlReply::unavailable());
  EXPECT_EQ(set(testing::decision(id_, image("b.jpg"), protocol::DecisionAction::Keep, "Missing")),
            ControlReply::unavailable());
  EXPECT_EQ(revision(), start + 2);

  // The store was written first: a restart finds the decision.
  open();
  auto session = testing::session_of(*desktop_, id_);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->revision, start + 2);
  ASSERT_TRUE(session->pending.contains(a));
  EXPECT_EQ(session->pending.at(a), d(2, protocol::DecisionAction::Keep, "Best"));
}

// A reset gives up while a batch is being applied (the batch holds the gate)
// and clears the session once none is, even beside an approval that an
// interruption left unfinished.
TEST_F(PhoneControlTest, ResetWaitsForNoRunningBatchButNotForAnUnfinishedApproval) {
  auto opened = desktop_->folder(id_);
  ASSERT_TRUE(opened);
  auto keep = testing::decision(id_, image("a.jpg"), protocol::DecisionAction::Keep, bridge::destination_id("Best"));
  keep.expected_image_revision = opened->snapshot("a.jpg")->content_digest();
  ASSERT_TRUE(testing::record_decision(*desktop_, keep));
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(id_, image("b.jpg"))));
  const std::uint64_t rev = revision();
  EXPECT_EQ(control(ClientBody::ResetSession{"s", rev - 1}), ControlReply::stale_revision());
  EXPECT_EQ(testing::session_of(*desktop_, id_)->pending.size(), 2u);

  // A phone's batch of the keep; a reset sent while it is being applied.
  protocol::ApplyBatch batch;
  batch.id = "batch-1";
  batch.session_id = session_id_of(id_);
  batch.source = protocol::SourceRef{protocol::SourceKind::Computer, id_};
  batch.expected_session_revision = rev;
  batch.confirmed_at = "2024-05-01T10:00:00Z";
  batch.operations.push_back(protocol::PlannedOperation{"op-a", keep});
  std::optional<ControlReply> during;
  set_batch_hook_for_test([&](BatchPoint point) {
    if (point != BatchPoint::Approved) return;
    std::thread phone([&] { during = control(ClientBody::ResetSession{"s", rev}); });
    phone.join();
  });
  struct Unhook {
    ~Unhook() { set_batch_hook_for_test(nullptr); }
  } unhook;
  {
    auto gate = desktop_->workspace_gate().lock();
    ASSERT_TRUE(gate);
    auto ran = desktop_->run_batch(id_, "phone", batch);
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->size(), 1u);
    EXPECT_TRUE((*ran)[0].outcome.applied());
  }
  EXPECT_EQ(during, ControlReply::unavailable());
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(testing::session_of(*desktop_, id_)->pending.size(), 1u) << "the reset changed nothing";

  // An approval an interruption left unfinished does not hold it off for ever.
  const std::vector<OperationPayload> ops = {{"op-1", "{}"}};
  ASSERT_EQ(desktop_->history_index().bind_approval(id_, "batch-0", "{}", "phone", 1, ops), BindOutcome::Bound);
  ASSERT_TRUE(*desktop_->history_index().has_open_approval(id_));

  const json::Value reply = message(ClientBody::ResetSession{"s", rev + 1});
  EXPECT_EQ(text_of(reply.find("type")), "session");
  EXPECT_EQ(reply.find("revision")->as_u64(), rev + 2);
  EXPECT_TRUE(reply.find("decisions")->items().empty());
  open();
  EXPECT_TRUE(testing::session_of(*desktop_, id_)->pending.empty()) << "cleared in the store too";
}

TEST_F(PhoneControlTest, ChangesGiveUpWhileTheGateStaysBusy) {
  const std::uint64_t rev = revision();
  std::vector<ControlReply> replies(3);
  {
    auto held = desktop_->workspace_gate().lock();
    ASSERT_TRUE(held);
    std::vector<std::jthread> phones;
    phones.emplace_back([&] { replies[0] = set(testing::decision(id_, image("a.jpg"))); });
    phones.emplace_back([&] { replies[1] = control(ClientBody::ResetSession{"s", rev}); });
    phones.emplace_back([&] { replies[2] = control(ClientBody::CreateFolder{"s", "Trips"}); });
  }
  for (const ControlReply& reply : replies) EXPECT_EQ(reply, ControlReply::unavailable());
  EXPECT_EQ(revision(), rev);
  EXPECT_FALSE(fx_.dir().exists("photos/Trips"));
  // A poisoned gate is as busy as a held one.
  desktop_->poison_for_test(WorkspaceLock::Gate);
  EXPECT_EQ(set(testing::decision(id_, image("a.jpg"))), ControlReply::unavailable());
}

TEST_F(PhoneControlTest, NewSubfolders) {
  struct Case {
    const char* name;
    std::optional<ErrorCode> refusal;
    const char* id;      // of a created folder
    const char* folder;  // its name
  };
  const Case cases[] = {
      {"Trips", std::nullopt, "Trips", "Trips"},
      {"  Sea side  ", std::nullopt, "x-5365612073696465", "Sea side"},
      {"Trips", ErrorCode::AlreadyExists, "", ""},
      {"Best", ErrorCode::AlreadyExists, "", ""},
      {".cache", ErrorCode::InvalidName, "", ""},
      {"a/b", ErrorCode::InvalidName, "", ""},
      {"   ", ErrorCode::InvalidName, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ControlReply reply = control(ClientBody::CreateFolder{"s", c.name});
    if (c.refusal) {
      EXPECT_EQ(reply, ControlReply::rejected(*c.refusal));
      continue;
    }
    ASSERT_NE(reply.message_value(), nullptr);
    EXPECT_EQ(json::to_sorted(*reply.message_value()),
              std::string(R"({"destination":{"destination":{"id":")") + c.id + R"(","kind":"folder"},"name":")" +
                  c.folder + R"("},"sessionId":"session-)" + id_ + R"(","type":"folder_created"})");
    EXPECT_TRUE(fx_.dir().exists(std::string("photos/") + c.folder));
  }
  // A name a phone would see shortened (100 characters of 2 UTF-16 units),
  // and one whose destination id would be too long (100 two-byte characters).
  std::string wide;
  std::string accented;
  for (int i = 0; i < 100; ++i) {
    wide += "\xF0\x9F\x98\x80";
    accented += "\xC3\xA9";
  }
  for (const std::string& name : {wide, accented}) {
    EXPECT_EQ(control(ClientBody::CreateFolder{"s", name}), ControlReply::rejected(ErrorCode::InvalidName));
    EXPECT_FALSE(fx_.dir().exists("photos/" + name));
  }
}

TEST_F(PhoneControlTest, NoNewSubfolderPastTheOfferedLimit) {
  // Best, Trips... : 32 offered once 31 more are made.
  for (int i = 0; i < 31; ++i) fx_.dir().make_dir("photos/d" + std::to_string(10 + i));
  EXPECT_EQ(control(ClientBody::CreateFolder{"s", "One more"}), ControlReply::rejected(ErrorCode::TooManyFolders));
  EXPECT_FALSE(fx_.dir().exists("photos/One more"));
  EXPECT_EQ(desktop_->control("device", std::string(32, '0'), ClientBody{ClientBody::CreateFolder{"s", "X"}}),
            ControlReply::unavailable());
}

class OpenSubfolderTest : public PhoneControlTest {
 protected:
  ControlReply open_best() { return control(ClientBody::OpenSubfolder{"s", "Best"}); }
  // Whether a folder with this root is open.
  bool is_open(const std::string& path) {
    auto names = desktop_->listings();
    for (const auto& listing : *names) {
      if (auto opened = desktop_->folder(listing->id); opened && opened->root() == path) return true;
    }
    return false;
  }
  bool remembered(const std::string& path) {
    auto granted = desktop_->folder_memory().granted();
    return std::find(granted->begin(), granted->end(), path) != granted->end();
  }
  std::string canonical(std::string_view relative) {
    return std::filesystem::canonical(fx_.dir().join(relative)).native();
  }
};

TEST_F(OpenSubfolderTest, AnOfferedSubfolderOpensAsASessionOfItsOwn) {
  fx_.photo_folder("photos/Best", {"x.jpg"});
  const ControlReply reply = open_best();
  const json::Value* value = reply.message_value();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(text_of(value->find("type")), "sessions");
  auto sessions = protocol::DiscoveredSession::deserialize_from_reply(*value);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().name, "Best");
  const std::string child_id = sessions->front().source.id;
  EXPECT_EQ(desktop_->session_source(sessions->front().session_id), child_id);
  EXPECT_TRUE(remembered(canonical("photos/Best")));
  // Already open: the same answer.
  EXPECT_EQ(open_best(), reply);

  EXPECT_EQ(control(ClientBody::OpenSubfolder{"s", "Nope"}), ControlReply::unavailable());
  EXPECT_EQ(desktop_->control("device", std::string(32, '0'), ClientBody{ClientBody::OpenSubfolder{"s", "Best"}}),
            ControlReply::unavailable());
}

// Only a destination the session offers is opened: the first 32 in byte
// order, of those whose name is its own label.
TEST_F(OpenSubfolderTest, OnlyAnOfferedSubfolderOpens) {
  // Best, then d10 ... d41: d41 is the 33rd.
  for (int i = 10; i <= 41; ++i) fx_.dir().make_dir("photos/d" + std::to_string(i));
  // A name a phone would see shortened is listed, never offered (and takes
  // no place among the 32).
  const std::string long_name(bridge::kMaxLabelUtf16Units + 1, 'n');
  fx_.dir().make_dir("photos/" + long_name);
  struct Case {
    std::string name;  // also its destination id
    bool opens;
  };
  const Case cases[] = {{"d41", false}, {long_name, false}, {"d40", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(bridge::destination_id(c.name), c.name);
    const std::string root = canonical("photos/" + c.name);
    const std::size_t folders = desktop_->listings()->size();
    const ControlReply reply = control(ClientBody::OpenSubfolder{"s", c.name});
    if (c.opens) {
      EXPECT_NE(reply.message_value(), nullptr);
    } else {
      EXPECT_EQ(reply, ControlReply::unavailable());
    }
    EXPECT_EQ(desktop_->listings()->size(), folders + (c.opens ? 1 : 0));
    EXPECT_EQ(is_open(root), c.opens);
    EXPECT_EQ(remembered(root), c.opens);
  }
}

TEST_F(OpenSubfolderTest, ALinkIsNeverOpened) {
  fx_.photo_folder("outside", {"secret.jpg"});
  fx_.dir().make_symlink(fx_.dir().join("outside"), "photos/Linked");
  EXPECT_EQ(control(ClientBody::OpenSubfolder{"s", "Linked"}), ControlReply::unavailable());
  EXPECT_FALSE(is_open(canonical("outside")));
}

// The directory is swapped for a link after the subfolder was checked and
// before it is opened: the folder opened is not the child, so it is dropped.
TEST_F(OpenSubfolderTest, ASwapForALinkAfterTheCheckOpensNothing) {
  fx_.photo_folder("outside", {"secret.jpg"});
  for (const bool outside_open : {false, true}) {
    SCOPED_TRACE(outside_open ? "the link's target is open already" : "the link's target is not open");
    DesktopOptions options;
    options.before_subfolder_fetch_for_test = [&](std::string_view path) {
      std::filesystem::rename(std::string(path), fx_.dir().join("photos-Best-aside"));
      std::filesystem::create_directory_symlink(fx_.dir().join("outside"), std::string(path));
    };
    open(std::move(options));
    if (outside_open) {
      ASSERT_TRUE(desktop_->authorize_selection(fx_.dir().join("outside")));
    }
    const std::size_t folders = desktop_->listings()->size();
    EXPECT_EQ(open_best(), ControlReply::unavailable());
    EXPECT_EQ(desktop_->listings()->size(), folders);
    EXPECT_EQ(is_open(canonical("outside")), outside_open);
    EXPECT_EQ(remembered(canonical("outside")), outside_open);
    // Put the real subfolder back for the next round.
    std::filesystem::remove(fx_.dir().join("photos/Best"));
    std::filesystem::rename(fx_.dir().join("photos-Best-aside"), fx_.dir().join("photos/Best"));
  }
}

// The subfolder is replaced after it was fetched and before it is checked:
// the directory fetched is no longer the one at the name, so it is dropped.
// A new directory passes the path comparison; only its identity tells.
TEST_F(OpenSubfolderTest, AReplacementAfterTheFetchOpensNothing) {
  fx_.photo_folder("outside", {"secret.jpg"});
  const std::string best = canonical("photos/Best");
  const std::string aside = fx_.dir().join("photos-Best-aside");
  const std::string outside = fx_.dir().join("outside");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> replace;
  };
  const Case cases[] = {
      {"a new directory", [](const std::string& path) { std::filesystem::create_directory(path); }},
      {"a link to outside", [&](const std::string& path) { std::filesystem::create_directory_symlink(outside, path); }},
      {"a link to the directory fetched",
       [&](const std::string& path) { std::filesystem::create_directory_symlink(aside, path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopOptions options;
    options.after_subfolder_fetch_for_test = [&](std::string_view path) {
      std::filesystem::rename(std::string(path), aside);
      c.replace(std::string(path));
    };
    open(std::move(options));
    const std::size_t folders = desktop_->listings()->size();
    EXPECT_EQ(open_best(), ControlReply::unavailable());
    EXPECT_EQ(desktop_->listings()->size(), folders);
    EXPECT_FALSE(is_open(best));
    EXPECT_FALSE(remembered(best));
    EXPECT_FALSE(is_open(canonical("outside")));
    // Put the real subfolder back for the next case.
    std::filesystem::remove(best);
    std::filesystem::rename(aside, best);
  }
}

}  // namespace
}  // namespace sorvane::workspace
