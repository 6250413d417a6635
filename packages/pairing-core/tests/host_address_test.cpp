// The listening policy, the local-address suggestion, invitation endpoints
// and the JSON form of the host's interface records.
#include <gtest/gtest.h>

#include <string>

#include "sorvane/pairing/address_policy.h"
#include "sorvane/pairing/host.h"
#include "sorvane/pairing/host_records.h"

namespace sorvane::pairing {
namespace {

// One row of the bind-host table: either address is set or refusal is compared. A text of nullopt
// means no setting was given, which is a different input from an empty string, though both end at
// 127.0.0.1.
struct BindCase {
  const char* name;
  std::optional<std::string> text;
  std::optional<std::string> address;  // the accepted address, or
  // Left empty in accepted rows, where it is not looked at.
  std::string_view refusal;            // the refusal text
};

TEST(HostAddressTest, ParseBindHostFollowsThePolicy) {
  const std::string_view kNotAddress = kBindHostNotAnAddressText;
  const std::string_view kPolicy = kBindHostOutsidePolicyText;
  // The nul_inside row gives the length 9 explicitly: a string built from the literal alone would
  // stop at the NUL and become the accepted 10.0.0.5.
  const BindCase cases[] = {
      {"absent", std::nullopt, "127.0.0.1", {}},
      {"empty", "", "127.0.0.1", {}},
      {"spaces", "   ", "127.0.0.1", {}},
      {"unicode_spaces_only", "\u00a0\u3000", "127.0.0.1", {}},
      {"trimmed", " 192.168.1.20 ", "192.168.1.20", {}},
      {"trimmed_tab_newline", "\t10.0.0.5\n", "10.0.0.5", {}},
      {"ten", "10.0.0.5", "10.0.0.5", {}},
      {"172_16", "172.16.0.1", "172.16.0.1", {}},
      {"172_31_top", "172.31.255.255", "172.31.255.255", {}},
      {"link_local_v4", "169.254.10.10", "169.254.10.10", {}},
      {"loopback_other", "127.0.0.2", "127.0.0.2", {}},
      {"v6_loopback", "::1", "::1", {}},
      {"unique_local", "fd12::1", "fd12::1", {}},
      {"unique_local_fc", "fc00::1", "fc00::1", {}},
      {"link_local_v6", "fe80::1", "fe80::1", {}},
      {"link_local_v6_top", "febf::1", "febf::1", {}},
      {"v6_canonical_text", "FD12:0:0:0:0:0:0:1", "fd12::1", {}},
      {"172_32", "172.32.0.1", std::nullopt, kPolicy},
      {"172_15", "172.15.255.255", std::nullopt, kPolicy},
      {"192_169", "192.169.0.1", std::nullopt, kPolicy},
      {"public", "203.0.113.7", std::nullopt, kPolicy},
      {"unspecified_v4", "0.0.0.0", std::nullopt, kPolicy},
      {"broadcast", "255.255.255.255", std::nullopt, kPolicy},
      {"multicast_v4", "224.0.0.1", std::nullopt, kPolicy},
      {"unspecified_v6", "::", std::nullopt, kPolicy},
      {"documentation_v6", "2001:db8::1", std::nullopt, kPolicy},
      {"multicast_v6", "ff02::1", std::nullopt, kPolicy},
      {"fec0_site_local", "fec0::1", std::nullopt, kPolicy},
      {"v4_mapped", "::ffff:192.168.1.20", std::nullopt, kPolicy},
      {"host_name", "localhost", std::nullopt, kNotAddress},
      {"bracketed", "[::1]", std::nullopt, kNotAddress},
      {"with_port", "192.168.1.20:8080", std::nullopt, kNotAddress},
      {"three_parts", "192.168.1", std::nullopt, kNotAddress},
      {"zone_suffix", "fe80::1%1", std::nullopt, kNotAddress},
      {"zone_name", "fe80::1%eth0", std::nullopt, kNotAddress},
      {"inner_space", "192.168. 1.20", std::nullopt, kNotAddress},
      {"leading_zero_octet", "192.168.01.20", std::nullopt, kNotAddress},
      {"nul_inside", std::string("10.0.0.5\0", 9), std::nullopt, kNotAddress},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Converted by hand so that a missing text stays nullopt instead of becoming an empty view.
    // The view points into the row, which outlives the call.
    auto parsed = parse_bind_host(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    if (c.address) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->ip_text(), *c.address);
      // The setting names a host only, so the port comes back as 0; a text that brings its own
      // port is refused in the with_port row.
      EXPECT_EQ(parsed->port(), 0);
    } else {
      // The streamed part is evaluated only if the assertion fails, which is just the case in
      // which parsed holds an address to print.
      ASSERT_FALSE(parsed.has_value()) << parsed->ip_text();
      EXPECT_EQ(parsed.error(), c.refusal);
    }
  }
}

TEST(HostAddressTest, LoopbackIsOnly127AndV6One) {
  const struct {
    const char* text;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true},
               {"10.0.0.1", false}, {"fd12::1", false},    {"::2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsed without parse_bind_host, so the result depends neither on trimming nor on the
    // listening policy.
    auto address = SocketAddress::parse(c.text, 0);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_loopback_address(*address), c.loopback);
  }
}

TEST(HostAddressTest, SuggestionIsAPrivateNonLoopbackAddressOrNone) {
  // The machine's routes decide whether there is one; whatever comes back
  // must pass the policy and not be a loopback address.
  const std::optional<std::string> suggested = suggest_lan_address();
  if (!suggested) GTEST_SKIP() << "no outgoing private address on this machine; the case runs in a network namespace that has one";
  // Feeding the suggestion back in ties the two functions together: an address that a start would
  // refuse must not be suggested.
  auto parsed = parse_bind_host(std::string_view(*suggested));
  ASSERT_TRUE(parsed.has_value()) << *suggested;
  EXPECT_FALSE(parsed->is_v6());
  EXPECT_FALSE(is_loopback_address(*parsed));
}

// A bare IPv6 address is put in canonical form and in brackets, so that its colons cannot run into
// the port. Callers pass it without brackets; [::1] is refused, as parse_bind_host does too.
TEST(HostAddressTest, EndpointForAddressesAndHostNames) {
  // The two lengths sit on either side of the limit: 253 characters pass and 254 do not. The name
  // is one single label, so the limit tested is that of the whole name.
  const std::string long_name(253, 'a');
  const std::string too_long(254, 'a');
  const struct {
    const char* name;
    std::string host;
    std::optional<std::string> endpoint;
  } cases[] = {
      {"v4", "192.168.1.20", "https://192.168.1.20:54321"},
      {"v6", "fd12::1", "https://[fd12::1]:54321"},
      {"v6_canonicalised", "FD12:0::1", "https://[fd12::1]:54321"},
      {"host_name", "mac-01", "https://mac-01:54321"},
      {"dotted_name", "my-mac.local", "https://my-mac.local:54321"},
      {"longest_name", long_name, "https://" + long_name + ":54321"},
      {"underscore", "my_mac", std::nullopt},
      {"empty", "", std::nullopt},
      {"too_long", too_long, std::nullopt},
      {"bracketed", "[::1]", std::nullopt},
      {"space", "mac 01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = endpoint_for(c.host, 54321);
    if (c.endpoint) {
      ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text();
      EXPECT_EQ(*endpoint, *c.endpoint);
    } else {
      ASSERT_FALSE(endpoint.has_value());
      // An empty, an overlong and a malformed host all end in the same input error, checked both
      // by its detail and by its rendered text.
      EXPECT_TRUE(endpoint.error().is_input(kEndpointHostDetail));
      EXPECT_EQ(endpoint.error().text(), "invalid input: host");
    }
  }
}

TEST(HostAddressTest, PairingPayloadIsFilledFromTheRun) {
  // 1'700'000'300 is 300 seconds after 2023-11-14T22:13:20Z, hence the 22:18:20Z in the expected
  // text.
  NewInvitation invitation{Secret::copy_of("tok-123"), 1'700'000'300};
  const std::string fingerprint(64, 'c');
  auto payload = pairing_payload(desktop_id_for(fingerprint), SocketAddress::v4({192, 168, 1, 20}, 54321),
                                 fingerprint, invitation, "192.168.1.20");
  ASSERT_TRUE(payload.has_value());
  // Compared as exact text, so the order of the keys counts as well; unlike the interface records
  // below, they are not in alphabetical order. The desktop id holds 16 of the fingerprint's 64
  // characters.
  EXPECT_EQ(payload->serialize(),
            "{\"version\":2,\"desktopId\":\"desktop-cccccccccccccccc\",\"endpoint\":\"https://192.168.1.20:54321\","
            "\"certificateFingerprint\":\"" +
                fingerprint + "\",\"pairingToken\":\"tok-123\",\"expiresAt\":\"2023-11-14T22:18:20Z\"}");

  auto named = pairing_payload("desktop-x", SocketAddress::v4({127, 0, 0, 1}, 4443), fingerprint, invitation,
                               "mac-01");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->endpoint, "https://mac-01:4443");
  // The refusal of endpoint_for for an underscore reaches the caller of pairing_payload as the
  // same input error.
  auto refused = pairing_payload("desktop-x", SocketAddress::v4({127, 0, 0, 1}, 4443), fingerprint, invitation,
                                 "my_mac");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_input("host"));
}

// Without a ttl the lifetime is 300 seconds; a given one is forced into 30 to 900, so -5 becomes
// 30 and 10'000 becomes 900. 31 passes unchanged, which shows that values inside the range are not
// rounded.
TEST(HostAddressTest, InvitationLifetimeIsClamped) {
  // The two INT64 extremes would expose arithmetic that overflows before the value is clamped.
  const struct {
    std::optional<std::int64_t> ttl;
    std::int64_t lifetime;
  } cases[] = {{std::nullopt, 300}, {0, 30},    {-5, 30},      {INT64_MIN, 30}, {30, 30},
               {31, 31},            {900, 900}, {10'000, 900}, {INT64_MAX, 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl ? std::to_string(*c.ttl) : "absent");
    EXPECT_EQ(invitation_lifetime(c.ttl), c.lifetime);
  }
}

// The expected texts have their keys in alphabetical order. A missing value is written as null and
// its key stays, so a record has the same keys in either state.
TEST(HostRecordsTest, InterfaceRecordsWriteTheirKeysAndNulls) {
  namespace json = protocol::json;
  // While pairing is off the address and port are null, but the fingerprint is an empty string.
  PairingStatusInfo off = PairingStatusInfo::from(PairingStatus{false, std::nullopt, std::nullopt, "", false},
                                                  std::nullopt);
  EXPECT_EQ(json::to_sorted(off.to_value()),
            "{\"bindAddress\":null,\"fingerprint\":\"\",\"loopbackOnly\":false,\"port\":null,\"running\":false,"
            "\"suggestedAddress\":null}");
  // The suggested address is no part of PairingStatus; it is handed in separately and joined to
  // the status here.
  PairingStatusInfo on = PairingStatusInfo::from(PairingStatus{true, "10.0.0.5", 54321, "ab", false}, "10.0.0.5");
  EXPECT_EQ(json::to_sorted(on.to_value()),
            "{\"bindAddress\":\"10.0.0.5\",\"fingerprint\":\"ab\",\"loopbackOnly\":false,\"port\":54321,"
            "\"running\":true,\"suggestedAddress\":\"10.0.0.5\"}");

  // The placeholder for a closed folder is an ordinary entry in the list of names; nothing else in
  // the JSON marks it.
  DeviceView device{"dev-1", "Phone", 100, 200, std::nullopt, {"Holiday", std::string(kFolderNoLongerOpenName)}};
  EXPECT_EQ(json::to_sorted(DeviceInfoView::from(device).to_value()),
            "{\"deviceId\":\"dev-1\",\"expiresAt\":200,\"folders\":[\"Holiday\",\"A folder that is no longer "
            "open\"],\"name\":\"Phone\",\"pairedAt\":100,\"revokedAt\":null}");
  // Revoking changes only revokedAt, from null to a number; the expiry stays as it was.
  device.revoked_at = 150;
  EXPECT_EQ(json::to_sorted(device_list_value({DeviceInfoView::from(device)})),
            "[{\"deviceId\":\"dev-1\",\"expiresAt\":200,\"folders\":[\"Holiday\",\"A folder that is no longer "
            "open\"],\"name\":\"Phone\",\"pairedAt\":100,\"revokedAt\":150}]");

  // The payload is a JSON document carried as a string, not as a nested object, and the expiry
  // appears twice, as text and as Unix seconds.
  InvitationInfo info{"{}", "https://127.0.0.1:1", "ff", "2023-11-14T22:18:20Z", 1'700'000'300,
                      {{"f1", "Holiday"}}, true};
  EXPECT_EQ(json::to_sorted(info.to_value()),
            "{\"endpoint\":\"https://127.0.0.1:1\",\"expiresAt\":\"2023-11-14T22:18:20Z\",\"expiresAtUnix\":"
            "1700000300,\"fingerprint\":\"ff\",\"folders\":[{\"id\":\"f1\",\"name\":\"Holiday\"}],\"loopbackOnly\":"
            "true,\"payloadJson\":\"{}\"}");
}

}  // namespace
}  // namespace sorvane::pairing
