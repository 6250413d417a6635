// The bearer check of the service's routes: header rules here, the store
// check as one job of the gate.
#include <algorithm>
#include <string>

#include "job_inputs.h"
#include "sorvane/pairing/secret.h"
#include "sorvane/pairing/service.h"

namespace sorvane::service {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool visible_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == 0x09;
  });
}

// The store check as a job. Made outside the coroutine and holding shared
// pointers only (see job_inputs.h). The token's copy is a Secret, wiped when
// the job lets go of it.
auto store_check(std::shared_ptr<pairing::TrustStore> store, std::string_view token) {
  return [store = std::move(store), held = detail::hold(pairing::Secret::copy_of(token))]() {
    return store->authenticate(held->view());
  };
}

}  // namespace

asio::awaitable<std::variant<pairing::Principal, Reply>> authenticate(const std::shared_ptr<pairing::Shared>& shared,
                                                                      const Request& request) {
  using Result = std::variant<pairing::Principal, Reply>;
  // Exactly one value; two identical ones are refused as well.
  if (request.count("authorization") != 1) co_return Result(unauthenticated_reply());
  const std::string_view value = *request.first("authorization");
  if (value.empty() || !visible_or_tab(value)) co_return Result(unauthenticated_reply());
  if (value.size() < kBearerPrefix.size() || value.substr(0, kBearerPrefix.size()) != kBearerPrefix) {
    co_return Result(unauthenticated_reply());
  }
  const std::string_view token = value.substr(kBearerPrefix.size());
  if (token.size() > kMaxBearerTokenBytes) co_return Result(unauthenticated_reply());

  auto job = store_check(shared->store, token);
  auto outcome = co_await shared->jobs.run(std::move(job));
  if (!outcome) {
    co_return Result(error_reply(protocol::kUnknownRequestId, protocol::ErrorCode::Unavailable));
  }
  if (outcome->has_value()) co_return Result(std::move(**outcome));
  switch (outcome->error()) {
    case pairing::AuthFailure::Unauthenticated:
      co_return Result(unauthenticated_reply());
    case pairing::AuthFailure::Revoked:
      co_return Result(error_reply(protocol::kUnknownRequestId, protocol::ErrorCode::Revoked));
    case pairing::AuthFailure::Unavailable:
      break;
  }
  co_return Result(error_reply(protocol::kUnknownRequestId, protocol::ErrorCode::Unavailable));
}

}  // namespace sorvane::service
