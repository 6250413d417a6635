// The request side of the service without sockets: reply builders, the body
// reader, the bearer check, the router, the pairing route and the control
// route's session check and dispatch, driven with in-memory requests over a
// real trust store and the scriptable fake workspace.
#include <atomic>
#include <algorithm>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_source_service.h"
#include "service_core_harness.h"
#include "sorvane/pairing/secret.h"
#include "sorvane/pairing/service.h"
#include "sorvane/pairing/shared_state.h"
#include "sorvane/protocol/json.h"

namespace sorvane::service {
namespace {

namespace json = protocol::json;
using pairing::ControlReply;
using pairing::testing::SourceOp;
using testing::TestServer;

// A body delivered in pieces of at most `step` bytes, optionally failing
// after `fail_after` bytes.
class MemoryBody final : public BodyReader {
 public:
  explicit MemoryBody(std::string bytes, std::size_t step = 1000, std::optional<std::size_t> fail_after = {})
      : bytes_(std::move(bytes)), step_(step), fail_after_(fail_after) {}

  asio::awaitable<std::optional<std::size_t>> read(std::span<char> into) override {
    if (fail_after_ && offset_ >= *fail_after_) co_return std::nullopt;
    const std::size_t n = std::min({into.size(), step_, bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, n, into.data());
    offset_ += n;
    read_ += n;
    co_return n;
  }

  std::size_t bytes_read() const { return read_; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::optional<std::size_t> fail_after_;
  std::size_t offset_ = 0;
  std::size_t read_ = 0;
};

std::vector<Field> json_fields(std::optional<std::string> token = std::nullopt) {
  std::vector<Field> fields = {{"Content-Type", "application/json"}};
  if (token) fields.push_back({"Authorization", "Bearer " + *token});
  return fields;
}

std::string error_code_of(const Reply& r) {
  auto v = json::parse(r.body_text());
  if (!v || v->find("code") == nullptr || v->find("code")->as_string() == nullptr) return "";
  return *v->find("code")->as_string();
}

std::string request_id_of(const Reply& r) {
  auto v = json::parse(r.body_text());
  if (!v || v->find("requestId") == nullptr || v->find("requestId")->as_string() == nullptr) return "";
  return *v->find("requestId")->as_string();
}

std::vector<std::string> field_names(const Reply& r) {
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  return names;
}

class ServiceRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_.emplace(8, env_.runtime().blocking_executor());
    shared_ = pairing::make_shared_state(testing::test_config(), env_.store(), env_.source(), env_.clock(), *gate_);
    token_ = env_.pair_device({"folder-a"});
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = env_.runtime().block_on(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  Reply route_request(std::string method, std::string target, std::vector<Field> fields, std::string body = "") {
    MemoryBody reader(std::move(body));
    Request request(std::move(method), std::move(target), std::move(fields), &reader);
    return run(admit_request(request, shared_));
  }

  Reply control_body(const std::string& body, std::optional<std::string> token = std::nullopt) {
    return route_request("POST", "/v1/control", json_fields(token.value_or(token_)), body);
  }

  // Holds every job permit until the returned latch is counted down.
  void take_all_job_permits(std::latch& release, std::vector<std::thread>& holders) {
    std::atomic<int> started{0};
    for (int i = 0; i < 8; ++i) {
      holders.emplace_back([this, &release, &started] {
        env_.runtime().block_on(shared_->jobs.run([&release, &started] {
          started.fetch_add(1);
          release.wait();
        }));
      });
    }
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 8; }));
  }

  TestServer env_;
  std::optional<pairing::JobGate> gate_;
  std::shared_ptr<pairing::Shared> shared_;
  std::string token_;
};

// ---------------------------------------------------------------------------
// Reply builders

TEST(ServiceReplies, HeaderFieldsInOrder) {
  const Reply ok = reply(200, "image/jpeg", std::string("x"));
  EXPECT_EQ(field_names(ok), (std::vector<std::string>{"content-type", "cache-control", "x-content-type-options"}));
  EXPECT_EQ(ok.field("Cache-Control"), "no-store");
  EXPECT_EQ(ok.field("x-content-type-options"), "nosniff");

  const Reply not_allowed = method_not_allowed("GET");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.body_text(), "{}");
  EXPECT_EQ(field_names(not_allowed), (std::vector<std::string>{"content-type", "cache-control",
                                                                "x-content-type-options", "connection", "allow"}));
  EXPECT_EQ(not_allowed.field("allow"), "GET");
  EXPECT_EQ(not_allowed.field("connection"), "close");

  const Reply unauthenticated = unauthenticated_reply();
  EXPECT_EQ(unauthenticated.status, 401);
  EXPECT_EQ(error_code_of(unauthenticated), "unauthorized");
  EXPECT_EQ(request_id_of(unauthenticated), "unknown");
  EXPECT_EQ(unauthenticated.fields.back().name, "www-authenticate");
  EXPECT_EQ(unauthenticated.fields.back().value, "Bearer");

  const Reply missing = not_found_reply();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body_text(), "{}");
  EXPECT_EQ(missing.field("content-type"), "application/json");

  EXPECT_EQ(body_error_reply(BodyFailure::TooLarge).status, 413);
  EXPECT_EQ(body_error_reply(BodyFailure::Malformed).status, 400);
  EXPECT_EQ(error_code_of(body_error_reply(BodyFailure::TooLarge)), "invalid_message");
  EXPECT_EQ(error_reply("r-1", protocol::ErrorCode::StaleRevision).status, 409);
  EXPECT_EQ(request_id_of(error_reply("r-1", protocol::ErrorCode::StaleRevision)), "r-1");
  EXPECT_EQ(reply(100, "text/plain", std::string()).field("connection"), "close");
  EXPECT_EQ(reply(300, "text/plain", std::string()).field("connection"), "close");
  EXPECT_FALSE(reply(299, "text/plain", std::string()).field("connection"));
}

TEST(ServiceReplies, JsonReplyCapsAtExactSize) {
  // {"a":"..."} is 8 bytes around the text.
  auto sized = [](std::size_t total) {
    json::Value v = json::Value::empty_object();
    v.set("a", json::Value::from_string(std::string(total - 8, 'x')));
    return v;
  };
  const Reply exact = json_reply(200, sized(kMaxJsonReplyBytes));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body_text().size(), kMaxJsonReplyBytes);
  const Reply over = json_reply(200, sized(kMaxJsonReplyBytes + 1));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(error_code_of(over), "unavailable");
  EXPECT_EQ(request_id_of(over), "unknown");
}

TEST(ServiceReplies, JsonContentTypes) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool json;
  };
  const std::vector<Case> cases = {
      {"plain", "application/json", true},
      {"case and charset", "Application/JSON; charset=utf-8", true},
      {"spaces and parameter", " application/json ;x=1", true},
      {"empty parameter", "application/json;", true},
      {"tab around", "\tapplication/json\t", true},
      {"text json", "text/json", false},
      {"jsonp", "application/jsonp", false},
      {"patch", "application/json-patch+json", false},
      {"empty", "", false},
      {"high byte", "application/json\x80", false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<Field> fields;
    if (c.value) fields.push_back({"content-type", *c.value});
    EXPECT_EQ(is_json_content_type(Request("POST", "/", fields)), c.json) << c.name;
  }
  // Only the first field counts.
  EXPECT_FALSE(is_json_content_type(
      Request("POST", "/", {{"content-type", "text/plain"}, {"content-type", "application/json"}})));
}

// ---------------------------------------------------------------------------
// Body reading

TEST(ServiceBody, LimitsAnnouncedAndRead) {
  auto runtime = std::move(*rt::Runtime::start(1, 1));
  struct Case {
    const char* name;
    std::size_t body_bytes;
    std::optional<std::string> content_length;
    std::optional<BodyFailure> failure;
    bool nothing_read;
  };
  const std::vector<Case> cases = {
      {"exact limit", 4096, "4096", std::nullopt, false},
      {"one over, announced", 4097, "4097", BodyFailure::TooLarge, true},
      {"one over, unannounced (chunked)", 4097, std::nullopt, BodyFailure::TooLarge, false},
      {"exact limit, unannounced", 4096, std::nullopt, std::nullopt, false},
      {"plus sign counts", 10, "+5000", BodyFailure::TooLarge, true},
      {"minus one ignored", 10, "-1", std::nullopt, false},
      {"lone plus ignored", 10, "+", std::nullopt, false},
      {"exponent ignored", 10, "1e3", std::nullopt, false},
      {"21 digits ignored", 10, "123456789012345678901", std::nullopt, false},
      {"empty body", 0, "0", std::nullopt, false},
      // The announced length only sizes the reads: what arrives decides.
      {"announced shorter than the body", 100, "10", std::nullopt, false},
      {"announced longer than the body", 100, "500", std::nullopt, false},
      {"announced short, body over the limit", 5000, "10", BodyFailure::TooLarge, false},
  };
  for (const auto& c : cases) {
    MemoryBody reader(std::string(c.body_bytes, 'a'), 700);
    std::vector<Field> fields = {{"content-type", "application/json"}};
    if (c.content_length) fields.push_back({"content-length", *c.content_length});
    Request request("POST", "/v1/pair", fields, &reader);
    auto out = runtime->block_on(read_body(request, 4096));
    ASSERT_TRUE(out.has_value()) << c.name;
    if (c.failure) {
      ASSERT_FALSE(out->has_value()) << c.name;
      EXPECT_EQ(out->error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(out->has_value()) << c.name;
      EXPECT_EQ((*out)->size(), c.body_bytes) << c.name;
    }
    if (c.nothing_read) { EXPECT_EQ(reader.bytes_read(), 0u) << c.name; }
    // Never more than one byte past the limit is taken.
    EXPECT_LE(reader.bytes_read(), 4097u) << c.name;
  }
}

TEST(ServiceBody, MediaTypeAndStreamFailure) {
  auto runtime = std::move(*rt::Runtime::start(1, 1));
  MemoryBody plain("{}");
  Request wrong_type("POST", "/", {{"content-type", "text/plain"}}, &plain);
  auto refused = runtime->block_on(read_body(wrong_type, 100));
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error(), BodyFailure::Malformed);
  EXPECT_EQ(plain.bytes_read(), 0u);

  MemoryBody broken(std::string(50, 'x'), 10, 20);
  Request failing("POST", "/", {{"content-type", "application/json"}}, &broken);
  auto failed = runtime->block_on(read_body(failing, 100));
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error(), BodyFailure::Malformed);
}

// ---------------------------------------------------------------------------
// Router

TEST_F(ServiceRouteTest, MethodsAndPaths) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/pair", 405, "POST"},         {"PUT", "/v1/control", 405, "POST"},
      {"POST", "/v1/media/s/i", 405, "GET"},    {"HEAD", "/v1/previews/abc", 405, "GET"},
      {"POST", "/v1/play/", 405, "GET"},        {"POST", "/v1/pair/", 404, nullptr},
      {"POST", "/v1/control/", 404, nullptr},   {"GET", "/v1/previews", 404, nullptr},
      {"GET", "/v1/media", 404, nullptr},       {"GET", "/V1/PAIR", 404, nullptr},
      {"GET", "/", 404, nullptr},               {"GET", "", 404, nullptr},
      {"OPTIONS", "/v1/pair", 405, "POST"},
      // Absolute-form targets route by their path.
      {"GET", "https://192.168.1.20:54321/v1/pair", 405, "POST"},
      {"GET", "HTTP://host/v1/control", 405, "POST"},
      {"POST", "https://host/v1/media/s/i", 405, "GET"},
      {"POST", "https://host/v1/pair/", 404, nullptr},
      {"GET", "https://host", 404, nullptr},
      {"GET", "ftp://host/v1/pair", 404, nullptr},
  };
  for (const auto& c : cases) {
    const Reply r = route_request(c.method, c.target, {});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body_text(), "{}") << c.method << " " << c.target;
    if (c.allow) { EXPECT_EQ(r.field("allow"), c.allow) << c.method << " " << c.target; }
  }
}

TEST_F(ServiceRouteTest, AbsoluteFormTargetIsServedByItsPath) {
  const std::string list = R"({"version":2,"requestId":"r-1","type":"list_sessions"})";
  const Reply listed = route_request("POST", "https://127.0.0.1:54321/v1/control", json_fields(token_), list);
  EXPECT_EQ(listed.status, 200) << listed.body_text();
  EXPECT_EQ(request_id_of(listed), "r-1");
  // Its query part is refused as in any other form.
  const Reply query = route_request("POST", "https://127.0.0.1:54321/v1/control?x", json_fields(token_), list);
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(error_code_of(query), "invalid_message");
}

TEST_F(ServiceRouteTest, AdmissionRefusalsComeFirst) {
  // An origin field, whatever its value, before the permit and the query.
  for (const char* value : {"", "null", "https://evil.example"}) {
    const Reply r = route_request("POST", "/v1/control?x=1", {{"Origin", value}});
    EXPECT_EQ(r.status, 403) << value;
    EXPECT_EQ(error_code_of(r), "unauthorized");
    EXPECT_EQ(request_id_of(r), "unknown");
    EXPECT_EQ(r.field("connection"), "close");
  }
  // A query part, even an empty one, before authentication.
  for (const char* target : {"/v1/media/a/b?x=1", "/v1/control?", "/nowhere?"}) {
    const Reply r = route_request("GET", target, {});
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(error_code_of(r), "invalid_message") << target;
  }
  // No request permit: 503 even with a query part; the permits are whole again after.
  std::vector<pairing::Permit> held;
  while (auto p = shared_->requests.try_acquire()) held.push_back(std::move(*p));
  const Reply busy = route_request("GET", "/v1/media/a?x", {});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(error_code_of(busy), "unavailable");
  held.clear();
  EXPECT_EQ(shared_->requests.available(), shared_->requests.limit());
}

TEST_F(ServiceRouteTest, RouteDeadline) {
  auto config = testing::test_config();
  // Long enough for the job to have started on a loaded machine (a job not
  // started by the deadline is never run, and there is nothing to observe).
  config.request_timeout = std::chrono::milliseconds(1000);
  auto shared = pairing::make_shared_state(config, env_.store(), env_.source(), env_.clock(), *gate_);
  std::latch release(1);
  std::atomic<bool> finished{false};
  env_.source()->set_hook(SourceOp::SessionCatalog, [&] {
    release.wait();
    finished = true;
  });
  MemoryBody reader(R"({"version":2,"requestId":"r","type":"list_sessions"})");
  Request request("POST", "/v1/control", json_fields(token_), &reader);
  const Reply r = run(admit_request(request, shared));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(error_code_of(r), "unavailable");
  EXPECT_EQ(request_id_of(r), "unknown");
  // The job runs on after the request gave up, and keeps its permit until then.
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(shared->jobs.available(), 7u);
  release.count_down();
  EXPECT_TRUE(testing::eventually([&] { return finished.load() && shared->jobs.idle(); }));
  EXPECT_EQ(shared->requests.available(), shared->requests.limit());
}

// ---------------------------------------------------------------------------
// Authentication

TEST_F(ServiceRouteTest, BearerHeaderRules) {
  const std::string long_token(201, 'a');
  struct Case {
    const char* name;
    std::vector<Field> fields;
  };
  const std::vector<Case> cases = {
      {"absent", {}},
      {"twice, both valid", {{"authorization", "Bearer " + token_}, {"Authorization", "Bearer " + token_}}},
      {"empty", {{"authorization", ""}}},
      {"lower-case prefix", {{"authorization", "bearer " + token_}}},
      {"two spaces", {{"authorization", "Bearer  " + token_}}},
      {"tab in token", {{"authorization", "Bearer " + token_.substr(0, 10) + "\t" + token_.substr(10)}}},
      {"byte above 0x7e", {{"authorization", "Bearer " + token_ + "\x80"}}},
      {"prefix only", {{"authorization", "Bearer "}}},
      {"short", {{"authorization", "Bear"}}},
      {"token of 201 bytes", {{"authorization", "Bearer " + long_token}}},
      {"two dots", {{"authorization", "Bearer " + token_ + ".x"}}},
      {"device id of 65 bytes", {{"authorization", "Bearer " + std::string(65, 'd') + "." + std::string(43, 'c')}}},
      {"credential of 31 bytes", {{"authorization", "Bearer dev." + std::string(31, 'c')}}},
      {"unknown device", {{"authorization", "Bearer AAAAAAAAAAAAAAAAAAAAAA." + std::string(43, 'c')}}},
  };
  for (const auto& c : cases) {
    auto out = run(authenticate(shared_, Request("GET", "/v1/media/a/b", c.fields)));
    ASSERT_TRUE(std::holds_alternative<Reply>(out)) << c.name;
    const Reply& r = std::get<Reply>(out);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(error_code_of(r), "unauthorized") << c.name;
    EXPECT_EQ(r.field("www-authenticate"), "Bearer") << c.name;
  }
  // The issued 66-character token is accepted; its principal lists its grants.
  ASSERT_EQ(token_.size(), 66u);
  auto ok = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + token_}})));
  ASSERT_TRUE(std::holds_alternative<pairing::Principal>(ok));
  EXPECT_EQ(std::get<pairing::Principal>(ok).sources, (std::set<std::string>{"folder-a"}));
  EXPECT_EQ(std::get<pairing::Principal>(ok).device_id, token_.substr(0, token_.find('.')));
}

// Sizes of the blocks the wiping allocator released while a watch was on.
std::mutex g_wiped_mutex;
std::vector<std::size_t> g_wiped;  // guarded by g_wiped_mutex
void record_wiped(const void*, std::size_t size) {
  std::lock_guard lock(g_wiped_mutex);
  g_wiped.push_back(size);
}

// The token copied out of the header for the store's check lives in wiped
// memory: a block that holds it goes back through the wiping allocator.
TEST_F(ServiceRouteTest, BearerTokenCopyIsWiped) {
  {
    std::lock_guard lock(g_wiped_mutex);
    g_wiped.clear();
  }
  pairing::secret_memory::set_release_observer_for_test(record_wiped);
  auto ok = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + token_}})));
  ASSERT_TRUE(std::holds_alternative<pairing::Principal>(ok));
  // The job that held the copy may be let go on the pool's thread a moment
  // after its answer arrived.
  const bool seen = testing::eventually([&] {
    std::lock_guard lock(g_wiped_mutex);
    return std::any_of(g_wiped.begin(), g_wiped.end(), [&](std::size_t size) { return size > token_.size(); });
  }, std::chrono::milliseconds(2000));
  pairing::secret_memory::set_release_observer_for_test(nullptr);
  EXPECT_TRUE(seen) << "no wiped block large enough for the token was released";
}

TEST_F(ServiceRouteTest, CredentialStates) {
  // The right credential under another device's id.
  const std::string other = env_.pair_device({"folder-a"});
  const std::string swapped = other.substr(0, other.find('.')) + token_.substr(token_.find('.'));
  auto refused = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + swapped}})));
  ASSERT_TRUE(std::holds_alternative<Reply>(refused));
  EXPECT_EQ(error_code_of(std::get<Reply>(refused)), "unauthorized");

  ASSERT_TRUE(env_.store()->revoke_device(other.substr(0, other.find('.'))).value_or(false));
  auto revoked = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + other}})));
  ASSERT_TRUE(std::holds_alternative<Reply>(revoked));
  EXPECT_EQ(std::get<Reply>(revoked).status, 401);
  EXPECT_EQ(error_code_of(std::get<Reply>(revoked)), "revoked");
  EXPECT_FALSE(std::get<Reply>(revoked).field("www-authenticate"));
  // A wrong credential of the revoked device is not told apart.
  std::string wrong = other;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  auto wrong_out = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + wrong}})));
  EXPECT_EQ(error_code_of(std::get<Reply>(wrong_out)), "unauthorized");

  // Expired at exactly now.
  env_.clock()->advance(7'776'000);
  auto expired = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + token_}})));
  ASSERT_TRUE(std::holds_alternative<Reply>(expired));
  EXPECT_EQ(error_code_of(std::get<Reply>(expired)), "unauthorized");
}

TEST_F(ServiceRouteTest, StoreAndGateFailuresAreUnavailable) {
  std::latch release(1);
  std::vector<std::thread> holders;
  take_all_job_permits(release, holders);
  auto busy = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + token_}})));
  release.count_down();
  for (auto& t : holders) t.join();
  ASSERT_TRUE(std::holds_alternative<Reply>(busy));
  EXPECT_EQ(std::get<Reply>(busy).status, 503);
  EXPECT_EQ(error_code_of(std::get<Reply>(busy)), "unavailable");

  env_.store()->poison_for_test();
  auto poisoned = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + token_}})));
  ASSERT_TRUE(std::holds_alternative<Reply>(poisoned));
  EXPECT_EQ(std::get<Reply>(poisoned).status, 503);

  // A closed gate refuses the store check of a well-formed header.
  gate_->close();
  auto closed = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer x.y"}})));
  EXPECT_EQ(std::get<Reply>(closed).status, 503);
  // A malformed header is refused before the gate is asked.
  auto malformed = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Basic x"}})));
  EXPECT_EQ(std::get<Reply>(malformed).status, 401);
}

// ---------------------------------------------------------------------------
// Control head

TEST_F(ServiceRouteTest, ControlHeadRefusals) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* code;
    const char* request_id;
  };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  const std::vector<Case> cases = {
      {"malformed", "{", 400, "invalid_message", "unknown"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":2,\"requestId\":\"r\",\"type\":\"list_sessions\"}", 400,
       "invalid_message", "unknown"},
      {"deep nesting", deep, 400, "invalid_message", "unknown"},
      {"version 3", R"({"version":3,"requestId":"r-1","type":"list_sessions"})", 400, "version_mismatch", "r-1"},
      {"version with long id", R"({"version":3,"requestId":")" + std::string(257, 'r') + R"(","type":"x"})", 400,
       "version_mismatch", "unknown"},
      {"unknown type", R"({"version":2,"requestId":"r","type":"launch"})", 400, "invalid_message", "unknown"},
      {"extra key", R"({"version":2,"requestId":"r","type":"list_sessions","x":1})", 400, "invalid_message",
       "unknown"},
  };
  for (const auto& c : cases) {
    const Reply r = control_body(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(error_code_of(r), c.code) << c.name;
    EXPECT_EQ(request_id_of(r), c.request_id) << c.name;
  }
  // The media type is looked at after authentication.
  EXPECT_EQ(route_request("POST", "/v1/control", {{"content-type", "text/plain"}}).status, 401);
  const Reply typed = route_request("POST", "/v1/control",
                                    {{"content-type", "text/plain"}, {"authorization", "Bearer " + token_}}, "{}");
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(error_code_of(typed), "invalid_message");
  // Announced over the limit: 413 before the body is read.
  MemoryBody big(std::string(10, ' '));
  auto fields = json_fields(token_);
  fields.push_back({"content-length", "262145"});
  Request oversize("POST", "/v1/control", fields, &big);
  EXPECT_EQ(run(admit_request(oversize, shared_)).status, 413);
  EXPECT_EQ(big.bytes_read(), 0u);
  // Exactly the limit is read and parsed (white space after the message).
  std::string padded = R"({"version":2,"requestId":"r","type":"list_sessions"})";
  padded.resize(kControlBodyLimit, ' ');
  EXPECT_EQ(control_body(padded).status, 200);
  padded.push_back(' ');
  EXPECT_EQ(control_body(padded).status, 413);
}

// ---------------------------------------------------------------------------
// Pairing route

TEST_F(ServiceRouteTest, PairRefusals) {
  const std::string invitation = env_.invitation();
  auto body_with = [&](std::string extra) {
    return R"({"version":2,"deviceName":"Phone","pairingToken":")" + invitation + "\"" + extra + "}";
  };
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", 400, "version_mismatch"},
      {"array", "[]", 400, "invalid_message"},
      {"null", "null", 400, "invalid_message"},
      {"truncated", "{", 400, "invalid_message"},
      {"empty body", "", 400, "invalid_message"},
      {"trailing text", body_with("") + " x", 400, "invalid_message"},
      {"version only", R"({"version":2})", 400, "invalid_message"},
      {"request id added", body_with(R"(,"requestId":"r")"), 400, "invalid_message"},
      {"version 2.0", R"({"version":2.0,"deviceName":7})", 400, "version_mismatch"},
      {"version text", R"({"version":"2","deviceName":"Phone","pairingToken":"x"})", 400, "version_mismatch"},
      {"version 2 then 3", R"({"version":2,"version":3,"deviceName":"P","pairingToken":"x"})", 400,
       "version_mismatch"},
      {"device name null", R"({"version":2,"deviceName":null,"pairingToken":"x"})", 400, "invalid_message"},
      {"device name number", R"({"version":2,"deviceName":7,"pairingToken":"x"})", 400, "invalid_message"},
      {"token of 31", R"({"version":2,"deviceName":"P","pairingToken":")" + std::string(31, 'a') + "\"}", 401,
       "unauthorized"},
      {"token with plus", R"({"version":2,"deviceName":"P","pairingToken":")" + std::string(40, 'a') + "+\"}", 401,
       "unauthorized"},
      {"blank name", R"({"version":2,"deviceName":"   ","pairingToken":")" + std::string(43, 'a') + "\"}", 400,
       "invalid_message"},
  };
  for (const auto& c : cases) {
    const Reply r = route_request("POST", "/v1/pair", {{"content-type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(error_code_of(r), c.code) << c.name;
    EXPECT_EQ(request_id_of(r), "unknown") << c.name;
    if (c.status == 401) { EXPECT_EQ(r.field("www-authenticate"), "Bearer") << c.name; }
  }
  EXPECT_EQ(route_request("POST", "/v1/pair", {{"content-type", "text/plain"}}, body_with("")).status, 400);
  MemoryBody big("{}");
  Request oversize("POST", "/v1/pair", {{"content-type", "application/json"}, {"content-length", "4097"}}, &big);
  EXPECT_EQ(run(admit_request(oversize, shared_)).status, 413);
  EXPECT_EQ(big.bytes_read(), 0u);
  // The invitation is still unconsumed after all of that.
  EXPECT_EQ(route_request("POST", "/v1/pair", {{"content-type", "application/json"}}, body_with("")).status, 200);
}

TEST_F(ServiceRouteTest, PairRedeemsOnce) {
  const std::string invitation = env_.invitation({"folder-a", "folder-c"});
  // "version" 3 then 2 passes: the last value counts.
  const std::string body = R"({"version":3,"pairingToken":")" + invitation +
                           R"(","deviceName":" Phone ","version":2})";
  const Reply first = route_request("POST", "/v1/pair", {{"content-type", "application/json; charset=utf-8"}}, body);
  ASSERT_EQ(first.status, 200) << first.body_text();
  EXPECT_FALSE(first.field("connection"));
  auto value = json::parse(first.body_text());
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  for (const auto& m : value->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"credential", "desktopId", "deviceId", "expiresAt", "requestId",
                                            "sources", "version"}));
  const std::string credential = *value->find("credential")->as_string();
  const std::string device_id = *value->find("deviceId")->as_string();
  EXPECT_EQ(credential.rfind(device_id + ".", 0), 0u);
  EXPECT_EQ(*value->find("desktopId")->as_string(), "desktop-0123456789abcdef");
  EXPECT_EQ(*value->find("requestId")->as_string(), "pair");
  EXPECT_EQ(*value->find("expiresAt")->as_string(), clock::format_utc(testing::kTestNow + 7'776'000));
  EXPECT_EQ(json::to_sorted(*value->find("sources")), R"(["folder-a","folder-c"])");
  EXPECT_EQ(json::to_sorted(*value->find("version")), "2");

  const Reply second = route_request("POST", "/v1/pair", {{"content-type", "application/json"}}, body);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.field("www-authenticate"), "Bearer");

  // The new credential is accepted by a bearer route.
  const Reply listed = control_body(R"({"version":2,"requestId":"q","type":"list_sessions"})", credential);
  EXPECT_EQ(listed.status, 200);
}

TEST_F(ServiceRouteTest, PairStoreFailures) {
  const std::string invitation = env_.invitation();
  const std::string body = R"({"version":2,"deviceName":"Phone","pairingToken":")" + invitation + "\"}";
  {
    std::latch release(1);
    std::vector<std::thread> holders;
    take_all_job_permits(release, holders);
    const Reply busy = route_request("POST", "/v1/pair", {{"content-type", "application/json"}}, body);
    release.count_down();
    for (auto& t : holders) t.join();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(error_code_of(busy), "unavailable");
  }
  // A poisoned store lock is the store's InvalidInput, answered 400.
  env_.store()->poison_for_test();
  const Reply poisoned = route_request("POST", "/v1/pair", {{"content-type", "application/json"}}, body);
  EXPECT_EQ(poisoned.status, 400);
  EXPECT_EQ(error_code_of(poisoned), "invalid_message");
}

// ---------------------------------------------------------------------------
// Control route: session check and dispatch

constexpr const char* kSession = "session-folder-a";

std::string message(std::string type, std::string members = "") {
  return R"({"version":2,"requestId":"rq-7","type":")" + type + "\"" + members + "}";
}

std::string image_ref(const char* source, const char* image) {
  return R"({"source":{"kind":"computer","id":")" + std::string(source) + R"("},"id":")" + image + "\"}";
}

std::string decision_body(const char* source) {
  return message("set_decision", R"(,"sessionId":")" + std::string(kSession) + R"(","decision":{"image":)" +
                                     image_ref(source, "img-1") +
                                     R"(,"revision":1,"expectedImageRevision":"v1","action":"keep","destination":null})");
}

std::string batch(const char* type, const char* source = "folder-a") {
  return message(type, R"(,"batch":{"id":"b-1","sessionId":")" + std::string(kSession) +
                           R"(","source":{"kind":"computer","id":")" + source +
                           R"("},"expectedSessionRevision":3,"confirmedAt":"2024-01-01T00:00:00Z","operations":[{"id":"op-a","decision":{"image":)" +
                           image_ref(source, "img-1") +
                           R"(,"revision":1,"expectedImageRevision":"v1","action":"delete","destination":null}}]})");
}

TEST_F(ServiceRouteTest, ListSessions) {
  const Reply r = control_body(message("list_sessions"));
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_FALSE(r.field("connection"));
  auto v = json::parse(r.body_text());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("type")->as_string(), "sessions");
  EXPECT_EQ(*v->find("requestId")->as_string(), "rq-7");
  EXPECT_EQ(v->find("sessions")->items().size(), 1u);

  // No grants: an empty list without asking the workspace.
  env_.source()->clear_calls();
  const pairing::Principal nobody{"device-without-grants", {}};
  auto parsed = protocol::parse_client_message(message("list_sessions"));
  const Reply empty = run(control(shared_, nobody, *parsed));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body_text(), R"({"requestId":"rq-7","sessions":[],"type":"sessions","version":2})");
  EXPECT_EQ(env_.source()->count(SourceOp::SessionCatalog), 0u);

  env_.source()->fail(SourceOp::SessionCatalog, pairing::ServiceError::StaleRevision);
  const Reply stale = control_body(message("list_sessions"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_code_of(stale), "stale_revision");
  EXPECT_EQ(request_id_of(stale), "rq-7");
}

TEST_F(ServiceRouteTest, SessionCheck) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"session not open", message("resume", R"(,"sessionId":"session-folder-b","knownRevision":0)")},
      {"unknown session", message("resume", R"(,"sessionId":"session-nowhere","knownRevision":0)")},
      {"decision names another source", decision_body("folder-x")},
      {"batch names another source", batch("apply_batch", "folder-x")},
      {"preview names another source",
       message("preview", R"(,"sessionId":")" + std::string(kSession) + R"(","image":)" +
                              image_ref("folder-x", "img-1") + R"(,"resolution":"thumbnail")")},
  };
  for (const auto& c : cases) {
    env_.source()->clear_calls();
    const Reply r = control_body(c.body);
    EXPECT_EQ(r.status, 403) << c.name << " " << r.body_text();
    EXPECT_EQ(error_code_of(r), "unauthorized") << c.name;
    EXPECT_EQ(request_id_of(r), "rq-7") << c.name;
    EXPECT_EQ(env_.source()->count(SourceOp::Control), 0u) << c.name;
    EXPECT_EQ(env_.source()->count(SourceOp::Preview), 0u) << c.name;
  }
  // A session the device was not granted.
  const std::string other = env_.pair_device({"folder-q"});
  const Reply ungranted = control_body(message("resume", R"(,"sessionId":"session-folder-a","knownRevision":0)"), other);
  EXPECT_EQ(ungranted.status, 403);

  // The check itself finds no job permit: 403, not 503.
  auto principal = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + token_}})));
  ASSERT_TRUE(std::holds_alternative<pairing::Principal>(principal));
  auto parsed = protocol::parse_client_message(message("resume", R"(,"sessionId":"session-folder-a","knownRevision":0)"));
  std::latch release(1);
  std::vector<std::thread> holders;
  take_all_job_permits(release, holders);
  const Reply r = run(control(shared_, std::get<pairing::Principal>(principal), *parsed));
  release.count_down();
  for (auto& t : holders) t.join();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_code_of(r), "unauthorized");
}

TEST_F(ServiceRouteTest, GenericPath) {
  const std::string resume = message("resume", R"(,"sessionId":"session-folder-a","knownRevision":0)");
  auto object = [](std::string type) {
    json::Value v = json::Value::empty_object();
    if (!type.empty()) v.set("type", json::Value::from_string(std::move(type)));
    v.set("version", json::Value::from_u64(9));
    v.set("requestId", json::Value::from_string("stale-id"));
    return v;
  };
  struct Case {
    const char* name;
    ControlReply reply;
    unsigned status;
    const char* code;  // "" for a forwarded reply
  };
  const std::vector<Case> cases = {
      {"session", ControlReply::message(object("session")), 200, ""},
      {"decisions", ControlReply::message(object("decisions")), 200, ""},
      {"undo_result", ControlReply::message(object("undo_result")), 200, ""},
      {"batch_result", ControlReply::message(object("batch_result")), 200, ""},
      {"decision_saved", ControlReply::message(object("decision_saved")), 200, ""},
      {"folder_created", ControlReply::message(object("folder_created")), 200, ""},
      {"sessions refused", ControlReply::message(object("sessions")), 503, "unavailable"},
      {"batch_status refused", ControlReply::message(object("batch_status")), 503, "unavailable"},
      {"no type", ControlReply::message(object("")), 503, "unavailable"},
      {"not an object", ControlReply::message(json::Value::from_string("session")), 503, "unavailable"},
      {"unavailable", ControlReply::unavailable(), 503, "unavailable"},
      {"stale", ControlReply::stale_revision(), 409, "stale_revision"},
      {"rejected", ControlReply::rejected(protocol::ErrorCode::AlreadyExists), 409, "already_exists"},
      {"invalid name", ControlReply::rejected(protocol::ErrorCode::InvalidName), 400, "invalid_name"},
  };
  for (const auto& c : cases) {
    env_.source()->set_control([&c](auto, auto, const auto&) { return c.reply; });
    const Reply r = control_body(resume);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(request_id_of(r), "rq-7") << c.name;
    if (*c.code != '\0') {
      EXPECT_EQ(error_code_of(r), c.code) << c.name;
    } else {
      auto v = json::parse(r.body_text());
      ASSERT_TRUE(v) << c.name;
      EXPECT_EQ(json::to_sorted(*v->find("version")), "2") << c.name;
    }
  }
  // A job that ends abnormally is unavailable.
  env_.source()->set_control(nullptr);
  env_.source()->set_hook(SourceOp::Control, [] { throw std::runtime_error("lost"); });
  EXPECT_EQ(control_body(resume).status, 503);
}

TEST_F(ServiceRouteTest, BatchStatusPath) {
  auto status_reply = [](bool extras, bool sixth) {
    json::Value v = json::Value::empty_object();
    v.set("type", json::Value::from_string("batch_status"));
    v.set("batchId", json::Value::from_string("b-1"));
    v.set("sessionId", json::Value::from_string(kSession));
    json::Value entry = json::Value::empty_object();
    entry.set("completedAt", json::Value::null());
    entry.set("operationId", json::Value::from_string("op-a"));
    entry.set("state", json::Value::from_string("not_applied"));
    entry.set("undoToken", json::Value::null());
    entry.set("undone", json::Value::from_bool(false));
    json::Value operations = json::Value::empty_array();
    operations.push_back(std::move(entry));
    v.set("operations", std::move(operations));
    v.set("state", json::Value::from_string("not_applied"));
    if (extras) {
      v.set("version", json::Value::from_u64(2));
      v.set("requestId", json::Value::from_string("zzz"));
    }
    if (sixth) v.set("extra", json::Value::from_u64(1));
    return v;
  };
  struct Case {
    const char* name;
    ControlReply reply;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"valid with envelope keys", ControlReply::message(status_reply(true, false)), 200},
      {"valid", ControlReply::message(status_reply(false, false)), 200},
      {"sixth key", ControlReply::message(status_reply(false, true)), 503},
      {"stale", ControlReply::stale_revision(), 503},
      {"rejected", ControlReply::rejected(protocol::ErrorCode::AlreadyExists), 503},
  };
  for (const auto& c : cases) {
    env_.source()->set_control([&c](auto, auto, const auto&) { return c.reply; });
    const Reply r = control_body(batch("batch_status"));
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body_text();
    if (c.status == 200) { EXPECT_EQ(request_id_of(r), "rq-7") << c.name; }
  }
  // The same stale answer is 409 on the generic path.
  env_.source()->set_control([](auto, auto, const auto&) { return ControlReply::stale_revision(); });
  EXPECT_EQ(control_body(message("list_decisions", R"(,"sessionId":"session-folder-a","expectedRevision":3,"cursor":null,"limit":10)")).status,
            409);
}

TEST_F(ServiceRouteTest, OpenSubfolderPath) {
  auto sessions_reply = [](int count) {
    json::Value list = json::Value::empty_array();
    for (int i = 0; i < count; ++i) {
      protocol::DiscoveredSession s;
      s.session_id = "session-sub-" + std::to_string(i);
      s.source = {protocol::SourceKind::Computer, "sub-" + std::to_string(i)};
      s.name = "Sub";
      list.push_back(s.to_value());
    }
    json::Value v = json::Value::empty_object();
    v.set("type", json::Value::from_string("sessions"));
    v.set("sessions", std::move(list));
    return ControlReply::message(std::move(v));
  };
  const std::string open = message("open_subfolder", R"(,"sessionId":"session-folder-a","destinationId":"dest-1")");
  for (int count : {0, 2}) {
    env_.source()->set_control([&](auto, auto, const auto&) { return sessions_reply(count); });
    EXPECT_EQ(control_body(open).status, 503) << count;
  }
  env_.source()->set_control(
      [](auto, auto, const auto&) { return ControlReply::rejected(protocol::ErrorCode::TooManyFolders); });
  EXPECT_EQ(error_code_of(control_body(open)), "too_many_folders");

  env_.source()->set_control([&](auto, auto, const auto&) { return sessions_reply(1); });
  const Reply ok = control_body(open);
  ASSERT_EQ(ok.status, 200) << ok.body_text();
  // The grant was stored: the device now holds the subfolder.
  auto principal = run(authenticate(shared_, Request("GET", "/", {{"authorization", "Bearer " + token_}})));
  EXPECT_TRUE(std::get<pairing::Principal>(principal).sources.contains("sub-0"));

  // Revoked after authenticating: the grant answers false.
  ASSERT_TRUE(env_.store()->revoke_device(token_.substr(0, token_.find('.'))).value_or(false));
  auto parsed = protocol::parse_client_message(open);
  const Reply refused = run(control(shared_, std::get<pairing::Principal>(principal), *parsed));
  EXPECT_EQ(refused.status, 503);
}

TEST_F(ServiceRouteTest, ListingsAndPreviewErrors) {
  const std::string images =
      message("list_images", R"(,"sessionId":"session-folder-a","cursor":null,"limit":2)");
  const Reply page = control_body(images);
  ASSERT_EQ(page.status, 200) << page.body_text();
  auto v = json::parse(page.body_text());
  EXPECT_EQ(v->find("images")->items().size(), 2u);
  EXPECT_EQ(*v->find("type")->as_string(), "images");

  const Reply months = control_body(message("list_months", R"(,"sessionId":"session-folder-a")"));
  EXPECT_EQ(months.status, 200) << months.body_text();

  struct Case {
    pairing::ServiceError error;
    unsigned status;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{pairing::ServiceError::NotFound, 503, "unavailable"},
                                         {pairing::ServiceError::StaleRevision, 409, "stale_revision"},
                                         {pairing::ServiceError::Unavailable, 503, "unavailable"},
                                         {pairing::ServiceError::PosterUnavailable, 503, "poster_unavailable"}}) {
    env_.source()->fail(SourceOp::ListImages, c.error);
    const Reply r = control_body(images);
    EXPECT_EQ(r.status, c.status) << pairing::service_error_name(c.error);
    EXPECT_EQ(error_code_of(r), c.code) << pairing::service_error_name(c.error);
  }
  // operation_preview echoes the session's source and the operation id.
  const Reply op = control_body(message("operation_preview", R"(,"sessionId":"session-folder-a","operationId":"op-1")"));
  ASSERT_EQ(op.status, 200) << op.body_text();
  auto preview = json::parse(op.body_text());
  EXPECT_EQ(json::to_sorted(*preview->find("image")), R"({"id":"op-1","source":{"id":"folder-a","kind":"computer"}})");
  EXPECT_EQ(*preview->find("resolution")->as_string(), "thumbnail");
}

}  // namespace
}  // namespace sorvane::service
