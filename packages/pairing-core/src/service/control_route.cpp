// POST /v1/control after its head: the session check and the dispatch of a
// parsed message to the workspace, with the checks of what goes back.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "job_inputs.h"
#include "sorvane/pairing/service.h"
#include "sorvane/protocol/replies.h"

namespace sorvane::service {

namespace {

using protocol::ClientBody;
using protocol::ErrorCode;
namespace json = protocol::json;
using pairing::ControlReply;
using pairing::ServiceError;

// The blocking jobs of the route, each made outside any coroutine and
// holding shared pointers only (see job_inputs.h).
namespace jobs {

using Source = std::shared_ptr<pairing::SourceService>;

// The id arrives as a view into the message, so it is copied into a string the job owns; the job
// may run on another thread and must not depend on the caller's text.
auto session_source(Source source, std::string_view session_id) {
  return [source = std::move(source), session = detail::hold(std::string(session_id))]() {
    return source->session_source(*session);
  };
}

// Copies the whole principal, so the job works with the device id and the granted sources as they
// were when it was made.
auto catalog(Source source, const pairing::Principal& principal) {
  return [source = std::move(source), principal = detail::hold(principal)]() {
    return source->session_catalog(principal->device_id, principal->sources);
  };
}

// The request is held whole because the cursor and pile views built inside the job point into it;
// they stay valid for the call since the closure owns the copy. An absent cursor or pile stays
// nullopt instead of turning into empty text.
auto images(Source source, const std::string& source_id, const ClientBody::ListImages& request) {
  return [source = std::move(source), source_id = detail::hold(source_id), request = detail::hold(request)]() {
    return source->list_images(*source_id, request->session_id,
                               request->cursor ? std::optional<std::string_view>(*request->cursor) : std::nullopt,
                               request->limit,
                               request->pile ? std::optional<std::string_view>(*request->pile) : std::nullopt,
                               request->utc_offset_minutes.value_or(0));
  };
}

// A missing UTC offset counts as 0, the same default as in images. Change both together, or a
// client that leaves the offset out gets its images and its months under different offsets.
auto months(Source source, const std::string& source_id, const ClientBody::ListMonths& request) {
  return [source = std::move(source), source_id = detail::hold(source_id), request = detail::hold(request)]() {
    return source->list_months(*source_id, request->session_id, request->utc_offset_minutes.value_or(0));
  };
}

auto preview(Source source, const std::string& source_id, const std::string& image_id, Resolution resolution) {
  return [source = std::move(source), source_id = detail::hold(source_id), image_id = detail::hold(image_id),
          resolution]() { return source->preview(*source_id, *image_id, resolution); };
}

auto operation_preview(Source source, const std::string& source_id, const std::string& operation_id) {
  return [source = std::move(source), source_id = detail::hold(source_id),
          operation_id = detail::hold(operation_id)]() { return source->operation_preview(*source_id, *operation_id); };
}

// Takes a copy of the body instead of moving it, because dispatch still reads the original after
// the job to choose how the result is checked.
auto control(Source source, const std::string& device_id, const std::string& source_id, const ClientBody& body) {
  return [source = std::move(source), device_id = detail::hold(device_id), source_id = detail::hold(source_id),
          body = detail::hold(body)]() { return source->control(*device_id, *source_id, *body); };
}

// The one job here that works on the trust store and not on the source service. Its result has to
// be tested for success by the caller, as subfolder_reply does before it sends anything.
auto grant(std::shared_ptr<pairing::TrustStore> store, const std::string& device_id, const std::string& source_id) {
  return [store = std::move(store), device_id = detail::hold(device_id), source_id = detail::hold(source_id)]() {
    return store->grant_source_to_device(*device_id, *source_id);
  };
}

}  // namespace jobs

// The workspace-built replies that the generic path forwards.
constexpr std::array<std::string_view, 6> kForwardedTypes = {"session",        "decisions",      "undo_result",
                                                             "batch_result",   "decision_saved", "folder_created"};

// The common answer both for a job that gave no result and for a result that fails its checks, so
// the client cannot tell the two apart.
Reply unavailable(std::string_view request_id) { return error_reply(request_id, ErrorCode::Unavailable); }

// For errors the service itself returned: these keep their own code, while a job that gave no
// result at all goes through unavailable.
Reply service_error_reply(std::string_view request_id, ServiceError e) {
  return error_reply(request_id, pairing::service_error_code(e));
}

// The source id a message names itself: the image's (preview), the
// decision's image's (set_decision), the batch's (apply_batch,
// batch_status); none for the other kinds.
std::optional<std::string_view> message_source_id(const ClientBody& body) {
  // The returned views point into the body and last only as long as the message does.
  if (const auto* p = std::get_if<ClientBody::Preview>(&body.kind)) return std::string_view(p->image.source.id);
  if (const auto* d = std::get_if<ClientBody::SetDecision>(&body.kind)) {
    return std::string_view(d->decision.image.source.id);
  }
  if (const auto* a = std::get_if<ClientBody::ApplyBatch>(&body.kind)) return std::string_view(a->batch.source.id);
  if (const auto* b = std::get_if<ClientBody::BatchStatus>(&body.kind)) return std::string_view(b->batch.source.id);
  // With no id named, control has nothing to compare and relies on the grant check of the
  // session's own source.
  return std::nullopt;
}

// Null means that no usable type text was found, whether the member is absent or is not a string.
// Callers make sure the value is an object first.
const std::string* type_text(const json::Value& object) {
  const json::Value* type = object.find("type");
  return type == nullptr ? nullptr : type->as_string();
}

// The generic path: one of the six forwarded types gets the envelope.
Reply generic_reply(std::string_view request_id, std::optional<ControlReply> outcome) {
  if (!outcome) return unavailable(request_id);
  if (auto* message = std::get_if<ControlReply::Message>(&outcome->kind)) {
    json::Value& value = message->value;
    const std::string* type = value.is_object() ? type_text(value) : nullptr;
    // The type decides whether a workspace message may leave by this path. A "sessions" or
    // "batch_status" message is refused here, since those have checks of their own in
    // subfolder_reply and batch_status_reply.
    if (type == nullptr ||
        std::find(kForwardedTypes.begin(), kForwardedTypes.end(), *type) == kForwardedTypes.end()) {
      return unavailable(request_id);
    }
    // The workspace's own values for these two members are dropped before envelope is given the id
    // of the request being answered.
    value.erase("version");
    value.erase("requestId");
    return json_reply(200, protocol::envelope(request_id, std::move(value)));
  }
  // A stale revision and a rejection keep their meaning for the client; whatever other kind the
  // workspace returns ends as Unavailable below.
  if (std::holds_alternative<ControlReply::StaleRevision>(outcome->kind)) {
    return error_reply(request_id, ErrorCode::StaleRevision);
  }
  if (const auto* rejected = std::get_if<ControlReply::Rejected>(&outcome->kind)) {
    return error_reply(request_id, rejected->code);
  }
  return unavailable(request_id);
}

// Stricter than generic_reply: every outcome other than an object message becomes Unavailable,
// including a stale revision or a rejection, whose codes are not passed on here.
Reply batch_status_reply(std::string_view request_id, const protocol::ApplyBatch& batch,
                         std::optional<ControlReply> outcome) {
  if (!outcome) return unavailable(request_id);
  auto* message = std::get_if<ControlReply::Message>(&outcome->kind);
  if (message == nullptr || !message->value.is_object()) return unavailable(request_id);
  json::Value& object = message->value;
  object.erase("version");
  object.erase("requestId");
  // The object is passed without a move because its type and content are still checked below.
  json::Value reply_value = protocol::envelope(request_id, object);
  std::string scratch;
  scratch.reserve(128);
  // The text is written only to be measured and is then dropped. It is the enveloped reply that is
  // measured, not the bare object, so the envelope counts towards the limit. A reply of exactly
  // kMaxReplyBytes passes and one byte more is refused.
  json::write_sorted(scratch, reply_value);
  if (scratch.size() > protocol::kMaxReplyBytes) return unavailable(request_id);
  const std::string* type = type_text(object);
  if (type == nullptr || *type != "batch_status") return unavailable(request_id);
  // The status is judged against the batch and session the client asked about, not on its own. The
  // object checked is the one already stripped of version and requestId.
  if (!outbound::batch_status_is_valid(object, batch.session_id, batch)) return unavailable(request_id);
  return json_reply(200, reply_value);
}

// The only path here that adds to a device's grants. It checks the workspace's message, builds the
// reply, stores the grant and only then answers. The parameters are references and a view, so the
// caller must keep them alive until this coroutine ends; dispatch does so by awaiting it directly.
asio::awaitable<Reply> subfolder_reply(const std::shared_ptr<pairing::Shared>& shared, std::string_view request_id,
                                       const pairing::Principal& principal, std::optional<ControlReply>& outcome) {
  if (outcome) {
    if (const auto* rejected = std::get_if<ControlReply::Rejected>(&outcome->kind)) {
      co_return error_reply(request_id, rejected->code);
    }
  }
  const json::Value* object = outcome ? outcome->message_value() : nullptr;
  if (object == nullptr || !object->is_object()) co_return unavailable(request_id);
  const std::string* type = type_text(*object);
  if (type == nullptr || *type != "sessions") co_return unavailable(request_id);
  auto sessions = protocol::DiscoveredSession::deserialize(object->find("sessions"));
  // Exactly one session is required, because the grant below is taken from the first entry. An
  // empty list would have no first entry, and with two the second would be announced without its
  // source being granted.
  if (!sessions || sessions->size() != 1) co_return unavailable(request_id);

  // Works on a copy, so the principal stays as it was. If the device holds A and the opened folder
  // belongs to B, the message is built against A and B before B is stored. A source that is
  // already held changes nothing.
  std::set<std::string> granted = principal.sources;
  const std::string source_id = sessions->front().source.id;
  granted.insert(source_id);
  // Built before the grant is stored, sent only after it is.
  auto message = outbound::sessions_message(request_id, granted, *sessions);
  if (!message) co_return unavailable(request_id);

  auto grant_job = jobs::grant(shared->store, principal.device_id, source_id);
  auto grant = co_await shared->jobs.run(std::move(grant_job));
  // Three failures end alike: the job gave no result, the store returned an error, or it returned
  // a value that tests false. In each case the prepared message is dropped, so the device does not
  // learn of a source whose grant was not confirmed.
  if (!grant || !grant->has_value() || !grant->value()) co_return unavailable(request_id);
  co_return json_reply(200, *message);
}

asio::awaitable<Reply> discover(const std::shared_ptr<pairing::Shared>& shared, const pairing::Principal& principal,
                                std::string_view request_id) {
  // A device without grants gets an empty list straight away; no job is started, so this answer
  // does not depend on the gate or the workspace.
  if (principal.sources.empty()) {
    auto message = outbound::sessions_message(request_id, principal.sources, {});
    if (!message) co_return unavailable(request_id);
    co_return json_reply(200, *message);
  }
  auto job = jobs::catalog(shared->source, principal);
  auto catalog = co_await shared->jobs.run(std::move(job));
  // The outer optional is empty when the gate gave no result; the inner value carries the
  // service's own error. Only the inner one has a code worth passing on.
  if (!catalog) co_return unavailable(request_id);
  if (!catalog->has_value()) co_return service_error_reply(request_id, catalog->error());
  auto message = outbound::sessions_message(request_id, principal.sources, catalog->value());
  if (!message) co_return unavailable(request_id);
  co_return json_reply(200, *message);
}

// Expects the session check in control to have passed. source_id is the source of the session, not
// an id taken from the message, and every job below is bound to it. The references stay valid
// across the awaits because control awaits this coroutine directly.
asio::awaitable<Reply> dispatch(const std::shared_ptr<pairing::Shared>& shared, const protocol::ClientMessage& message,
                                const pairing::Principal& principal, const std::string& source_id) {
  const std::string_view request_id = message.request_id;
  const ClientBody& body = message.body;
  auto& gate = shared->jobs;
  auto source = shared->source;

  if (const auto* list = std::get_if<ClientBody::ListImages>(&body.kind)) {
    auto job = jobs::images(source, source_id, *list);
    auto page = co_await gate.run(std::move(job));
    if (!page) co_return unavailable(request_id);
    if (!page->has_value()) co_return service_error_reply(request_id, page->error());
    // The requested limit goes along with the page, so the reply is built knowing how much the
    // client asked for; an empty result means that the page cannot be sent.
    auto reply_value = outbound::images_message(request_id, list->session_id, source_id, page->value(), list->limit);
    if (!reply_value) co_return unavailable(request_id);
    co_return json_reply(200, *reply_value);
  }

  if (const auto* months = std::get_if<ClientBody::ListMonths>(&body.kind)) {
    auto job = jobs::months(source, source_id, *months);
    auto list = co_await gate.run(std::move(job));
    if (!list) co_return unavailable(request_id);
    if (!list->has_value()) co_return service_error_reply(request_id, list->error());
    auto reply_value = outbound::months_message(request_id, months->session_id, list->value());
    if (!reply_value) co_return unavailable(request_id);
    co_return json_reply(200, *reply_value);
  }

  if (const auto* preview = std::get_if<ClientBody::Preview>(&body.kind)) {
    auto job = jobs::preview(source, source_id, preview->image.id, preview->resolution);
    auto data = co_await gate.run(std::move(job));
    // The job's result is handed over unopened, so preview_reply also receives the missing results
    // and service errors that the list branches handle themselves.
    co_return preview_reply(shared, principal.device_id, source_id, request_id, preview->session_id, preview->image,
                            preview->resolution, std::move(data));
  }

  if (const auto* operation = std::get_if<ClientBody::OperationPreview>(&body.kind)) {
    auto job = jobs::operation_preview(source, source_id, operation->operation_id);
    auto data = co_await gate.run(std::move(job));
    // An operation preview names no image, so a reference is made up for the reply: the session's
    // source with the operation id in the place of the image id.
    const protocol::ImageRef image{protocol::SourceRef{protocol::SourceKind::Computer, source_id},
                                   operation->operation_id};
    co_return preview_reply(shared, principal.device_id, source_id, request_id, operation->session_id, image,
                            Resolution::Thumbnail, std::move(data));
  }

  // The remaining kinds are carried out by the workspace's control.
  auto job = jobs::control(source, principal.device_id, source_id, body);
  auto outcome = co_await gate.run(std::move(job));
  // The workspace has already acted by now. The kind only selects how its outcome is checked, so
  // an Unavailable from here on does not mean that nothing was changed.
  if (const auto* status = std::get_if<ClientBody::BatchStatus>(&body.kind)) {
    co_return batch_status_reply(request_id, status->batch, std::move(outcome));
  }
  if (std::holds_alternative<ClientBody::OpenSubfolder>(body.kind)) {
    co_return co_await subfolder_reply(shared, request_id, principal, outcome);
  }
  co_return generic_reply(request_id, std::move(outcome));
}

}  // namespace

// Runs the checks in a fixed order: session id, session source, named source, grant. Only then
// does dispatch start a job that acts on the request.
asio::awaitable<Reply> control(const std::shared_ptr<pairing::Shared>& shared, const pairing::Principal& principal,
                               const protocol::ClientMessage& message) {
  const std::string_view request_id = message.request_id;
  // Listing comes first because it needs no session; discover limits it by the principal's grants
  // instead.
  if (std::holds_alternative<ClientBody::ListSessions>(message.body.kind)) {
    co_return co_await discover(shared, principal, request_id);
  }
  const std::optional<std::string_view> session_id = message.body.session_id();
  if (!session_id) co_return error_reply(request_id, ErrorCode::Unauthorized);

  // The session check: open on the desktop, of the message's own source,
  // granted to the device. A check that cannot run is refused the same way.
  auto check = jobs::session_source(shared->source, *session_id);
  auto session_source = co_await shared->jobs.run(std::move(check));
  if (!session_source || !*session_source) co_return error_reply(request_id, ErrorCode::Unauthorized);
  // Refers into session_source, a local of this coroutine, which therefore has to outlive the
  // dispatch below.
  const std::string& source_id = **session_source;
  // Stops a message from pairing one session with another source's item: with a session of source
  // A and an image of source B, it is refused even if the device holds grants for both.
  if (const auto named = message_source_id(message.body); named && *named != source_id) {
    co_return error_reply(request_id, ErrorCode::Unauthorized);
  }
  if (!principal.sources.contains(source_id)) co_return error_reply(request_id, ErrorCode::Unauthorized);

  co_return co_await dispatch(shared, message, principal, source_id);
}

}  // namespace sorvane::service
