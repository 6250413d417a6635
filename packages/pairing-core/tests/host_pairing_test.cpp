// PairingHost over a real trust store, identity and port file in a temporary
// data folder, with a scripted workspace, on a real runtime.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fifo_releaser.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/pairing/address_policy.h"
#include "sorvane/pairing/host.h"
#include "sorvane/pairing/port_file.h"
#include "sorvane/pairing/runtime.h"

namespace sorvane::pairing {
namespace {

namespace asio = boost::asio;
namespace json = protocol::json;

// A workspace whose folder list the test sets; it serves no phone requests
// (the black-box tests drive those).
class ScriptedWorkspace final : public HostWorkspace {
 public:
  // An error in place of the list stands for a workspace that cannot answer. The lock allows a
  // change while the host may be asking from a runtime thread.
  void set_folders(std::expected<std::vector<DestinationView>, std::string> folders) {
    std::lock_guard lock(mu_);
    folders_ = std::move(folders);
  }
  // Returns a copy made under the lock, so a later set_folders cannot change a list the caller
  // already holds.
  std::expected<std::vector<DestinationView>, std::string> folder_names() override {
    std::lock_guard lock(mu_);
    return folders_;
  }

  // From here on the overrides only complete the interface: they answer at once that nothing is
  // available, or that there is no source, and do not look at folders_.
  std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> session_catalog(
      std::string_view, const std::set<std::string>&) override {
    return std::unexpected(ServiceError::Unavailable);
  }
  std::optional<std::string> session_source(std::string_view) override { return std::nullopt; }
  std::expected<ImagePage, ServiceError> list_images(std::string_view, std::string_view,
                                                     std::optional<std::string_view>, std::uint32_t,
                                                     std::optional<std::string_view>, std::int32_t) override {
    return std::unexpected(ServiceError::Unavailable);
  }
  std::expected<std::vector<std::string>, ServiceError> list_months(std::string_view, std::string_view,
                                                                   std::int32_t) override {
    return std::unexpected(ServiceError::Unavailable);
  }
  std::expected<PreviewData, ServiceError> preview(std::string_view, std::string_view, Resolution) override {
    return std::unexpected(ServiceError::Unavailable);
  }
  std::expected<PreviewData, ServiceError> operation_preview(std::string_view, std::string_view) override {
    return std::unexpected(ServiceError::Unavailable);
  }
  std::expected<OpenedMedia, ServiceError> open_media(std::string_view, std::string_view) override {
    return std::unexpected(ServiceError::Unavailable);
  }
  std::expected<std::vector<std::uint8_t>, ServiceError> playback_playlist(std::string_view,
                                                                           std::string_view) override {
    return std::unexpected(ServiceError::Unavailable);
  }
  std::expected<std::vector<std::uint8_t>, ServiceError> playback_segment(std::string_view, std::string_view,
                                                                          std::uint32_t) override {
    return std::unexpected(ServiceError::Unavailable);
  }
  ControlReply control(std::string_view, std::string_view, const protocol::ClientBody&) override {
    return ControlReply::unavailable();
  }

 private:
  std::mutex mu_;
  // Starts as an empty list, not as an error; the fixture's SetUp replaces it with two folders.
  std::expected<std::vector<DestinationView>, std::string> folders_ = std::vector<DestinationView>{};
};

// Unix seconds for 2023-11-14T22:13:20Z. The clock starts here and the tests move it with
// advance(), so expected times are exact sums.
constexpr std::int64_t kNow = 1'700'000'000;
// The id comes first, then the name: share_folder() takes ids, while devices() reports names.
const std::vector<DestinationView> kTwoFolders = {{"folder-a", "Holiday"}, {"folder-b", "Trips"}};

// A listening TCP socket on 127.0.0.1 that holds a port.
struct HeldPort {
  // Owns the socket, so the port stays taken for as long as the HeldPort lives.
  UniqueFd fd;
  std::uint16_t port = 0;
};

// Binds with port 0, which lets the system choose a free port. Returns nothing if the text is not
// an IPv4 address or the socket cannot be bound to it, which also makes this a probe for whether
// the machine has an address.
std::optional<HeldPort> hold_port(const char* ip) {
  HeldPort held{UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return std::nullopt;
  if (!held.fd || bind(held.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(held.fd.get(), 1) != 0) {
    return std::nullopt;
  }
  // The chosen port is known only after the bind, so it is read back from the socket; it arrives
  // in network byte order.
  socklen_t len = sizeof addr;
  getsockname(held.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  held.port = ntohs(addr.sin_port);
  return held;
}

// Gives each test its own data folder, runtime, clock and workspace. The host is not opened in
// SetUp, because some tests change the secret store's folder first or expect the opening to fail.
// The helpers block the test's thread until the host's coroutine has finished.
class HostPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/host-pairing-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto runtime = rt::Runtime::start(2, 4);
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    workspace_->set_folders(kTwoFolders);
  }
  // The order matters: stopping the host is a coroutine and needs the runtime still working, and
  // the folder with the store and the port file is removed only once both are finished. host_ is
  // null in a test that never opened one.
  void TearDown() override {
    if (host_) runtime_->block_on(host_->stop());
    host_.reset();
    runtime_->stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // An empty keychain_root selects a folder inside dir_, which is removed with it. The function
  // returns void because the ASSERT macros leave it with a plain return.
  void open_host(std::string keychain_root = {}) {
    HostOptions options;
    options.keychain_root = keychain_root.empty() ? dir_ + "/keychain" : keychain_root;
    options.service_name = "host-test";
    options.clock = clock_;
    // Workspace and clock are shared with the host, so a later set_folders() or advance() in a
    // test takes effect on a host that is already open.
    auto host = PairingHost::open(dir_, workspace_, options);
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = *host;
  }

  // block_on wraps the coroutine's result once more. The * removes that layer, and what is left is
  // the host's own answer: a status or a refusal text. Without an address the host listens on
  // 127.0.0.1.
  std::expected<PairingStatus, std::string> start(std::optional<std::string> bind_host = std::nullopt) {
    return *runtime_->block_on(host_->start(*runtime_, std::move(bind_host)));
  }
  PairingStatus status() { return *runtime_->block_on(host_->status()); }
  PairingStatus stop() { return *runtime_->block_on(host_->stop()); }
  std::expected<InvitationInfo, std::string> invite(std::optional<std::int64_t> ttl = std::nullopt) {
    return *runtime_->block_on(host_->create_invitation(*runtime_, ttl));
  }
  // A missing file reads as an empty string, the same as an empty file, so comparing with ""
  // checks that no port is remembered.
  std::string port_file_text() const {
    std::ifstream in(dir_ + "/pairing-port", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Redeems an invitation's token straight through the host's trust store.
  std::string pair_device(const InvitationInfo& info, const std::string& name) {
    // Takes the token from the payload, the text meant for the phone, because InvitationInfo has
    // no field for it. The parsed document stays in a local variable for as long as the pointer to
    // the token is used.
    auto payload = json::parse(info.payload_json);
    EXPECT_TRUE(payload.has_value());
    const std::string* token = payload->find("pairingToken")->as_string();
    // 86'400 seconds is one day, the lifetime of the pairing: a device paired at kNow expires at
    // kNow + 86'400.
    auto issued = host_->store_for_test()->redeem_invitation(*token, name, 86'400);
    // The result has two layers, and both must hold a value before the device id can be read.
    EXPECT_TRUE(issued.has_value() && issued->has_value());
    return (*issued)->device_id;
  }

  std::string dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(kNow);
  std::shared_ptr<ScriptedWorkspace> workspace_ = std::make_shared<ScriptedWorkspace>();
  std::shared_ptr<PairingHost> host_;
};

// The data folder is not created by open(): if it is missing, the opening fails with a fixed text.
// An identity that cannot be opened does not fail it, as the next test shows.
TEST_F(HostPairingTest, OpenFailsOnlyWhenTheTrustStoreCannotOpen) {
  HostOptions options{dir_ + "/keychain", "host-test", clock_};
  auto missing = PairingHost::open(dir_ + "/no-such-folder", workspace_, options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The paired-device list could not be opened.");
}

TEST_F(HostPairingTest, UnavailableIdentityLeavesDevicesButNeverStarts) {
  // A file where the secret store's folder should be: the identity cannot be
  // stored, so it cannot be opened.
  const std::string blocked = dir_ + "/blocked";
  std::ofstream(blocked) << "x";
  open_host(blocked);
  ASSERT_TRUE(host_->identity_unavailable().has_value());

  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with(
      "Pairing is unavailable: the secure pairing identity could not be opened ("))
      << started.error();
  // The reason found while opening is kept, and a start repeats it word for word.
  EXPECT_EQ(started.error(), *host_->identity_unavailable());
  // What needs only the trust store goes on working: the device list is empty but readable, and
  // revoking an unknown id gives false, not an error. The invitation is refused for want of a run,
  // since the workspace does have folders.
  EXPECT_EQ(status(), (PairingStatus{false, std::nullopt, std::nullopt, "", false}));
  EXPECT_EQ(host_->devices(), std::vector<DeviceView>{});
  EXPECT_EQ(host_->revoke("no-such-device"), false);
  EXPECT_EQ(invite(), std::unexpected(std::string(kTurnPairingOnText)));
}

TEST_F(HostPairingTest, StartReportStopAndStartAgainOnTheRememberedPort) {
  open_host();
  // Stopping a host that was never started is no error. Its status already carries the
  // fingerprint, because the identity exists from the opening on and does not depend on a run.
  EXPECT_EQ(stop(), (PairingStatus{false, std::nullopt, std::nullopt, host_->fingerprint(), false}));

  auto on = start();
  ASSERT_TRUE(on.has_value()) << on.error();
  ASSERT_TRUE(on->port.has_value());
  EXPECT_TRUE(on->running);
  EXPECT_EQ(on->bind_address, "127.0.0.1");
  EXPECT_TRUE(on->loopback_only);
  EXPECT_EQ(on->fingerprint.size(), 64u);
  EXPECT_EQ(on->fingerprint, host_->fingerprint());
  EXPECT_EQ(status(), *on);
  // The file holds the bare digits, with no line end.
  EXPECT_EQ(port_file_text(), std::to_string(*on->port));

  // A second start is refused, also for the same address, and changes nothing.
  for (const char* again : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(again);
    EXPECT_EQ(start(std::string(again)), std::unexpected(std::string(kAlreadyOnText)));
  }
  // The refused starts must leave address, port and fingerprint of the current run alone.
  EXPECT_EQ(status(), *on);

  const PairingStatus off = stop();
  EXPECT_EQ(off, (PairingStatus{false, std::nullopt, std::nullopt, host_->fingerprint(), false}));
  EXPECT_EQ(stop(), off);

  // Stopping has to free the port and still remember it; otherwise this run would come up on a
  // different one.
  auto again = start();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->port, on->port);
}

TEST_F(HostPairingTest, RememberedPortHeldElsewhereMovesToAFreshPort) {
  open_host();
  // held lives to the end of the test, so the remembered port is certain to be taken when the host
  // tries it.
  auto held = hold_port("127.0.0.1");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(write_port_file(dir_ + "/pairing-port", held->port).has_value());

  auto on = start();
  ASSERT_TRUE(on.has_value()) << on.error();
  // A taken port does not fail the start. The host moves to another one and writes that to the
  // file, so the next start tries the new port first.
  EXPECT_NE(on->port, held->port);
  EXPECT_EQ(port_file_text(), std::to_string(*on->port));
}

// A FIFO where the port file should be neither holds up the start (which
// holds the host's lock, and with it status, stop and invitations) nor stays.
TEST_F(HostPairingTest, FifoInPlaceOfThePortFileIsNoRememberedPort) {
  open_host();
  const std::string path = dir_ + "/pairing-port";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Must exist before the start: if the start blocked on the FIFO, no later line would run. The
  // releaser would then free it after 5 seconds, and the test would fail at released() instead of
  // hanging.
  testing::FifoReleaser releaser(path, std::chrono::seconds(5));
  auto on = start();
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_FALSE(releaser.released()) << "the start waited on the FIFO";
  EXPECT_EQ(status(), *on);
  // lstat looks at the entry itself, so this shows that a regular file has taken the FIFO's place.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(port_file_text(), std::to_string(*on->port));
}

TEST_F(HostPairingTest, AddressThisComputerDoesNotHaveFailsAndKeepsThePortFile) {
  open_host();
  // Lies in the private 10.x range and so passes the address policy; the failure has to come from
  // the bind.
  const char* absent = "10.254.253.252";
  // Used as a probe: the bind succeeds only if the machine has the address. The socket is a
  // temporary and is closed again before the test goes on.
  if (hold_port(absent)) GTEST_SKIP() << absent << " belongs to this machine";
  ASSERT_TRUE(write_port_file(dir_ + "/pairing-port", 54321).has_value());

  EXPECT_EQ(start(std::string(absent)), std::unexpected(std::string(kCouldNotStartText)));
  // A start that fails leaves the remembered port for the next attempt; 54321 is neither removed
  // nor replaced.
  EXPECT_EQ(port_file_text(), "54321");
  EXPECT_FALSE(status().running);
}

// The refusals of parse_bind_host reach the caller unchanged, one for an address outside the
// policy and one for a text that is no address.
TEST_F(HostPairingTest, StartPassesOnTheAddressRefusals) {
  open_host();
  EXPECT_EQ(start(std::string("203.0.113.7")), std::unexpected(std::string(kBindHostOutsidePolicyText)));
  EXPECT_EQ(start(std::string("localhost")), std::unexpected(std::string(kBindHostNotAnAddressText)));
  EXPECT_FALSE(status().running);
  // Nothing was remembered either, as no run came about.
  EXPECT_EQ(port_file_text(), "");
}

TEST_F(HostPairingTest, TwoStartsAtOnceOneWins) {
  open_host();
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs both coroutines together and waits for both. A refused start is an
  // ordinary result and not an exception, so it does not cancel the other one.
  auto both = runtime_->block_on(host_->start(*runtime_, std::string("127.0.0.1")) &&
                                 host_->start(*runtime_, std::string("127.0.0.1")));
  ASSERT_TRUE(both.has_value());
  const auto& [first, second] = *both;
  // Unequal flags mean exactly one success. Which of the two wins is left open, so the refused one
  // is picked out afterwards.
  EXPECT_NE(first.has_value(), second.has_value());
  const auto& refused = first.has_value() ? second : first;
  EXPECT_EQ(refused, std::unexpected(std::string(kAlreadyOnText)));
  EXPECT_TRUE(status().running);
}

// Fixes the order of the checks: the workspace's folders come first, then whether pairing is on.
// With no folder the answer is therefore kNoFolderText both while off and while on, and
// kTurnPairingOnText appears only once there are folders.
TEST_F(HostPairingTest, InvitationNeedsFoldersThenARun) {
  open_host();
  workspace_->set_folders(std::vector<DestinationView>{});
  EXPECT_EQ(invite(), std::unexpected(std::string(kNoFolderText)));
  // The workspace's own error text has to reach the user unchanged.
  workspace_->set_folders(std::unexpected(std::string("The desktop workspace is unavailable. Restart the desktop app.")));
  EXPECT_EQ(invite(), std::unexpected(std::string("The desktop workspace is unavailable. Restart the desktop app.")));

  workspace_->set_folders(kTwoFolders);
  EXPECT_EQ(invite(), std::unexpected(std::string(kTurnPairingOnText)));

  ASSERT_TRUE(start().has_value());
  workspace_->set_folders(std::vector<DestinationView>{});
  EXPECT_EQ(invite(), std::unexpected(std::string(kNoFolderText)));  // even while on

  // The refused calls created nothing: all 8 active invitations are still
  // free, and the ninth is refused.
  workspace_->set_folders(kTwoFolders);
  // The clock stands still during the loop, so none of the eight expires and the ninth call meets
  // the limit.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(invite().has_value()) << i;
  EXPECT_EQ(invite(), std::unexpected(std::string(kInvitationFailedText)));
}

TEST_F(HostPairingTest, InvitationCarriesTheRunAndTheClampedLifetime) {
  open_host();
  auto on = start();
  ASSERT_TRUE(on.has_value());
  const std::string fingerprint = host_->fingerprint();
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(*on->port);

  const struct {
    std::optional<std::int64_t> ttl;
    std::int64_t lifetime;
  } cases[] = {{std::nullopt, 300}, {0, 30}, {-5, 30}, {30, 30}, {31, 31}, {900, 900}, {10'000, 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl ? std::to_string(*c.ttl) : "absent");
    // Earlier invitations expire, so the limit of active ones never bites.
    clock_->advance(1000);
    const std::int64_t now = clock_->now_unix();
    auto info = invite(c.ttl);
    ASSERT_TRUE(info.has_value()) << info.error();
    // The lifetime counts from the moment of the call: a ttl of 10'000 ends at now + 900, and a
    // ttl of 0 at now + 30.
    EXPECT_EQ(info->expires_at_unix, now + c.lifetime);
    EXPECT_EQ(info->expires_at, clock::format_utc(now + c.lifetime));
    EXPECT_EQ(info->endpoint, endpoint);
    EXPECT_EQ(info->fingerprint, fingerprint);
    EXPECT_EQ(info->folders, kTwoFolders);
    EXPECT_TRUE(info->loopback_only);

    auto payload = json::parse(info->payload_json);
    ASSERT_TRUE(payload.has_value());
    // The token cannot be known beforehand, so it is taken from the payload, checked for its
    // length and put into the expected text. Everything else there is worked out independently,
    // including the desktop id from the fingerprint's first 16 characters.
    const std::string token = *payload->find("pairingToken")->as_string();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(info->payload_json, "{\"version\":2,\"desktopId\":\"desktop-" + fingerprint.substr(0, 16) +
                                      "\",\"endpoint\":\"" + endpoint + "\",\"certificateFingerprint\":\"" +
                                      fingerprint + "\",\"pairingToken\":\"" + token + "\",\"expiresAt\":\"" +
                                      info->expires_at + "\"}");
  }
}

TEST_F(HostPairingTest, InvitationOnIpv6LoopbackBracketsTheEndpoint) {
  open_host();
  auto on = start(std::string("::1"));
  if (!on) GTEST_SKIP() << "no IPv6 loopback here: " << on.error();
  // The status names the bare address; brackets appear only in the endpoint, where a port follows.
  EXPECT_EQ(on->bind_address, "::1");
  EXPECT_TRUE(on->loopback_only);
  auto info = invite();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->endpoint, "https://[::1]:" + std::to_string(*on->port));
  EXPECT_TRUE(info->loopback_only);
}

TEST_F(HostPairingTest, DevicesRevokeAndShare) {
  open_host();
  ASSERT_TRUE(start().has_value());
  // A run alone does not count as an active pairing; a device has to be paired.
  EXPECT_FALSE(host_->has_active_pairing());
  auto info = invite();
  ASSERT_TRUE(info.has_value());
  const std::string device = pair_device(*info, "Anna's phone");

  auto listed = host_->devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // The device has both folders the workspace offered when the invitation was made, shown by name
  // and not by id.
  EXPECT_EQ((*listed)[0], (DeviceView{device, "Anna's phone", kNow, kNow + 86'400, std::nullopt,
                                      {"Holiday", "Trips"}}));
  EXPECT_TRUE(host_->has_active_pairing());

  // A folder that closed is named as such; a folder shared later appears.
  workspace_->set_folders(std::vector<DestinationView>{{"folder-b", "Trips"}, {"folder-c", "Work"}});
  // share_folder names no device; the phone paired earlier gains the folder. folder-a is gone from
  // the workspace but still belongs to the device, which is why three entries are expected.
  ASSERT_TRUE(host_->share_folder("folder-c").has_value());
  listed = host_->devices();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].folders, (std::vector<std::string>{"A folder that is no longer open", "Trips", "Work"}));

  // True means that this call revoked the device. Revoking it again, or an id that does not exist,
  // gives false and is not an error.
  EXPECT_EQ(host_->revoke(device), true);
  // Moves the time so that an overwritten revocation would show up as kNow + 10.
  clock_->advance(10);
  EXPECT_EQ(host_->revoke(device), false);
  EXPECT_EQ(host_->revoke("unknown-device"), false);
  listed = host_->devices();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].revoked_at, kNow);  // the first revocation time stays
  // The revoked device stays in the list but no longer counts as an active pairing.
  EXPECT_FALSE(host_->has_active_pairing());

  // Expired devices are listed too and still count as paired at start-up.
  auto second = invite();
  ASSERT_TRUE(second.has_value());
  pair_device(*second, "Ben's phone");
  // 100'000 seconds is more than the 86'400 of the pairing, so the second phone has expired. The
  // list then holds one revoked and one expired device, and only the expired one keeps
  // has_active_pairing() true.
  clock_->advance(100'000);
  listed = host_->devices();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_TRUE(host_->has_active_pairing());
}

TEST_F(HostPairingTest, StoreAndWorkspaceFailuresBecomeTheirTexts) {
  open_host();
  ASSERT_TRUE(start().has_value());

  // Here the store still works and only the id is malformed, yet the text is the same as for a
  // store failure.
  EXPECT_EQ(host_->share_folder("not a source id"), std::unexpected(std::string(kShareFailedText)));

  workspace_->set_folders(std::unexpected(std::string("The desktop workspace is unavailable. Restart the desktop app.")));
  // The list needs the workspace to turn folder ids into names, so its error becomes the answer
  // even though the store can be read.
  EXPECT_EQ(host_->devices(),
            std::unexpected(std::string("The desktop workspace is unavailable. Restart the desktop app.")));
  EXPECT_FALSE(host_->has_active_pairing());
  // Put back so that the failures below can come only from the store; otherwise devices() and
  // invite() would report the workspace's error first.
  workspace_->set_folders(kTwoFolders);

  // From here on the store's operations fail, and each host method turns that into its own text.
  // Pairing is on and folders exist, so the invitation gets as far as the store too.
  host_->store_for_test()->poison_for_test();
  EXPECT_EQ(host_->devices(), std::unexpected(std::string(kDevicesReadFailedText)));
  EXPECT_EQ(host_->revoke("some-device"), std::unexpected(std::string(kRevokeFailedText)));
  EXPECT_EQ(host_->share_folder("folder-a"), std::unexpected(std::string(kShareFailedText)));
  EXPECT_EQ(invite(), std::unexpected(std::string(kInvitationFailedText)));
  // The failed calls left the run as it was.
  EXPECT_TRUE(status().running);
}

}  // namespace
}  // namespace sorvane::pairing
