// POST /v1/pair: an invitation's redemption.
#include <string>
#include <utility>

#include "sorvane/base/clock.h"
#include "job_inputs.h"
#include "sorvane/pairing/service.h"

namespace sorvane::service {

namespace {

using protocol::ErrorCode;
using protocol::kUnknownRequestId;
namespace json = protocol::json;

// The request as the route reads it after "version" was taken out.
struct PairRequest {
  std::string device_name;
  std::string pairing_token;
};

// Exactly "deviceName" and "pairingToken", both texts (empty ones pass).
std::optional<PairRequest> read_pair_request(const json::Value& object) {
  // A null pointer means the key has not been seen. Both pointers refer into the object's members,
  // so the texts are copied into the result before it is returned.
  const std::string* name = nullptr;
  const std::string* token = nullptr;
  for (const json::Member& m : object.members()) {
    if (m.key == "deviceName") {
      name = m.value.as_string();
      if (name == nullptr) return std::nullopt;
    } else if (m.key == "pairingToken") {
      token = m.value.as_string();
      if (token == nullptr) return std::nullopt;
    } else {
      // An unknown key refuses the whole request, which is why the caller must erase "version"
      // first.
      return std::nullopt;
    }
  }
  if (name == nullptr || token == nullptr) return std::nullopt;
  return PairRequest{*name, *token};
}

// The redemption as a job (made outside the coroutine; see job_inputs.h).
auto redeem_job(std::shared_ptr<pairing::TrustStore> store, std::int64_t lifetime, PairRequest request) {
  // The job owns what it needs: the store pointer, the lifetime and the held fields are captured
  // by value, so it refers to nothing in the coroutine that started it.
  return [store = std::move(store), lifetime, fields = detail::hold(std::move(request))]() {
    return store->redeem_invitation(fields->pairing_token, fields->device_name, lifetime);
  };
}

Reply unavailable() { return json_reply(503, protocol::error_message(kUnknownRequestId, ErrorCode::Unavailable)); }

}  // namespace

// Reads the body, checks the version, then the two fields, and redeems the invitation as a job.
// The order matters: a client of another version gets VersionMismatch even if its other members
// would not be understood here.
asio::awaitable<Reply> pair(Request& request, const std::shared_ptr<pairing::Shared>& shared) {
  auto body = co_await read_body(request, kPairBodyLimit);
  if (!body) co_return body_error_reply(body.error());

  // One JSON value; a repeated key keeps its last value.
  auto parsed = json::parse(*body);
  if (!parsed || !parsed->is_object()) {
    co_return json_reply(400, protocol::error_message(kUnknownRequestId, ErrorCode::InvalidMessage));
  }
  json::Value object = std::move(*parsed);

  // The version decides before any other member is looked at.
  const json::Value* version = object.find("version");
  // A missing version, one that is not an unsigned number and a different number are all answered
  // as a mismatch.
  if (version == nullptr || version->as_u64() != std::optional<std::uint64_t>(protocol::kProtocolVersion)) {
    co_return error_reply(kUnknownRequestId, ErrorCode::VersionMismatch);
  }
  object.erase("version");

  std::optional<PairRequest> fields = read_pair_request(object);
  if (!fields) co_return error_reply(kUnknownRequestId, ErrorCode::InvalidMessage);

  auto job = redeem_job(shared->store, shared->credential_lifetime_secs, std::move(*fields));
  auto outcome = co_await shared->jobs.run(std::move(job));
  // No outcome means the runner delivered none; the client gets the same reply as for a failure
  // inside the store.
  if (!outcome) co_return unavailable();
  if (!outcome->has_value()) {
    // Only input that the store itself rejects is blamed on the request; its other errors are
    // answered as unavailable.
    if (outcome->error().kind() == pairing::PairingError::Kind::InvalidInput) {
      co_return error_reply(kUnknownRequestId, ErrorCode::InvalidMessage);
    }
    co_return unavailable();
  }
  // An empty value without an error means that the store ran properly but issued no credential, so
  // the reply is unauthenticated and not unavailable.
  if (!outcome->value()) co_return unauthenticated_reply();
  // Refers into the outcome, which must stay alive and unmoved until the reply has been built.
  const pairing::IssuedCredential& issued = *outcome->value();

  json::Value reply_value = json::Value::empty_object();
  reply_value.set("desktopId", json::Value::from_string(shared->desktop_id));
  reply_value.set("deviceId", json::Value::from_string(issued.device_id));
  reply_value.set("credential", json::Value::from_string(std::string(issued.credential.view())));
  reply_value.set("expiresAt", json::Value::from_string(clock::format_utc(issued.expires_at)));
  json::Value sources = json::Value::empty_array();
  for (const std::string& source : issued.sources) sources.push_back(json::Value::from_string(source));
  reply_value.set("sources", std::move(sources));
  // The success reply uses the fixed pairing request id, since the request carries no id of its
  // own: read_pair_request would refuse such a member.
  co_return json_reply(200, protocol::envelope(protocol::kPairRequestId, std::move(reply_value)));
}

}  // namespace sorvane::service
