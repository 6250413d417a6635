// A phone's control requests: the session messages, decisions, session
// resets, subfolders opened as folders of their own, batches and new
// subfolders (batch status and undo: phone_batches.cpp).
// Changes try the workspace gate for 2 s (remote_gate) and answer
// "unavailable" before changing anything when it stays busy; reads take the
// sessions lock only. Replies are JSON objects without the envelope, which
// the pairing service adds.
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "sorvane/protocol/field_rules.h"
#include "sorvane/workspace/bridge.h"
#include "control_replies.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {

namespace {

namespace json = protocol::json;
using pairing::ControlReply;
using protocol::ClientBody;
using protocol::ErrorCode;

constexpr std::size_t kSessionMessageDecisions = 100;

ControlReply resume(Desktop& desktop, std::string_view folder_id) {
  auto message = desktop.session_message(folder_id, "session", std::nullopt);
  if (!message) return ControlReply::unavailable();
  return ControlReply::message(std::move(*message));
}

ControlReply list_decisions(Desktop& desktop, std::string_view folder_id, const ClientBody::ListDecisions& request) {
  {
    auto sessions = desktop.open_sessions().lock();
    if (!sessions) return ControlReply::unavailable();
    auto it = (*sessions)->find(folder_id);
    if (it == (*sessions)->end()) return ControlReply::unavailable();
    if (it->second.revision != request.expected_revision) return ControlReply::stale_revision();
  }
  std::uint64_t start = 0;
  if (request.cursor) {
    auto parsed = pairing::parse_page_cursor(*request.cursor);
    if (!parsed) return ControlReply::unavailable();
    start = *parsed;
  }
  auto message = desktop.session_message(folder_id, "decisions", Desktop::DecisionPage{start, request.limit});
  if (!message) return ControlReply::unavailable();
  return ControlReply::message(std::move(*message));
}

ControlReply set_decision(Desktop& desktop, std::string_view folder_id, const protocol::PendingDecision& decision) {
  auto opened = desktop.folder(folder_id);
  if (!opened) return ControlReply::unavailable();
  {
    // Only proves that the image is in the folder's current listing.
    auto browser = desktop.folder_browser().lock();
    if (!browser) return ControlReply::unavailable();
    if (!(*browser)->image_relative_path(folder_id, decision.image.id)) return ControlReply::unavailable();
  }
  if (decision.destination && !bridge::existing_destination(*opened, decision.destination->id)) {
    return ControlReply::unavailable();
  }
  auto gate = desktop.remote_gate();
  if (!gate) return ControlReply::unavailable();
  auto sessions = desktop.open_sessions().lock();
  if (!sessions) return ControlReply::unavailable();
  auto it = (*sessions)->find(folder_id);
  if (it == (*sessions)->end()) return ControlReply::unavailable();
  Session& session = it->second;
  auto stored = session.pending.find(decision.image.id);
  if (stored != session.pending.end()) {
    // An identical resend changes nothing.
    if (stored->second.eq(decision)) return ControlReply::message(decision_saved_message(folder_id, session.revision, decision));
    if (stored->second.revision == UINT64_MAX || decision.revision != stored->second.revision + 1) {
      return ControlReply::stale_revision();
    }
  } else if (decision.revision != 1) {
    return ControlReply::stale_revision();
  }
  SessionChange change;
  change.upsert = decision;
  if (!session.commit(desktop.folder_memory(), folder_id, change)) return ControlReply::unavailable();
  return ControlReply::message(decision_saved_message(folder_id, session.revision, decision));
}

ControlReply reset_session(Desktop& desktop, std::string_view folder_id, std::uint64_t expected_revision) {
  // A batch being applied holds the gate from its first check to its end, so
  // while one runs the reset gives up here, and once the reset holds the gate
  // no batch of the folder is running. An approval that an interruption left
  // unfinished does not hold the reset off: its journal entries keep their
  // states for reconcile, and sending the batch again still continues it.
  auto gate = desktop.remote_gate();
  if (!gate) return ControlReply::unavailable();
  {
    auto sessions = desktop.open_sessions().lock();
    if (!sessions) return ControlReply::unavailable();
    auto it = (*sessions)->find(folder_id);
    if (it == (*sessions)->end()) return ControlReply::unavailable();
    if (it->second.revision != expected_revision) return ControlReply::stale_revision();
    SessionChange change;
    change.clear_all = true;
    if (!it->second.commit(desktop.folder_memory(), folder_id, change)) return ControlReply::unavailable();
  }
  auto message = desktop.session_message(folder_id, "session", std::nullopt);
  if (!message) return ControlReply::unavailable();
  return ControlReply::message(std::move(*message));
}

ControlReply open_subfolder(Desktop& desktop, std::string_view folder_id, std::string_view destination_id) {
  auto opened = desktop.folder(folder_id);
  if (!opened) return ControlReply::unavailable();
  bool offered = false;
  for (const auto& destination : bridge::discovered_destinations(*opened)) {
    if (destination.destination.id == destination_id) {
      offered = true;
      break;
    }
  }
  if (!offered) return ControlReply::unavailable();
  auto name = bridge::existing_destination(*opened, destination_id);
  if (!name) return ControlReply::unavailable();
  auto listing = desktop.authorize_subfolder(*opened, *name);
  if (!listing) return ControlReply::unavailable();
  auto session = desktop.discovered_session((*listing)->id, (*listing)->name);
  if (!session || !desktop.session_source(session->session_id)) return ControlReply::unavailable();
  return ControlReply::message(sessions_message(*session));
}

// The batch runs under the gate; whether a batch sent again is applied,
// refused or answered from the journal is run_batch's decision.
ControlReply apply_batch(Desktop& desktop, std::string_view folder_id, const protocol::ApplyBatch& batch) {
  auto gate = desktop.remote_gate();
  if (!gate) return ControlReply::unavailable();
  auto results = desktop.run_batch(folder_id, "phone", batch);
  if (!results) {
    return results.error() == BatchError::StaleRevision ? ControlReply::stale_revision() : ControlReply::unavailable();
  }
  auto message = batch_result_message(batch.id, *results);
  if (!message) return ControlReply::unavailable();
  return ControlReply::message(std::move(*message));
}

ControlReply create_folder(Desktop& desktop, std::string_view folder_id, std::string_view proposed) {
  auto name = bridge::validate_new_folder_name(proposed);
  if (!name) return ControlReply::rejected(ErrorCode::InvalidName);
  // A name a phone could only see shortened is refused before anything is made.
  auto id = bridge::destination_id(*name);
  auto label = bridge::display_label(*name);
  if (!id || !label || *label != *name) return ControlReply::rejected(ErrorCode::InvalidName);
  auto gate = desktop.remote_gate();
  if (!gate) return ControlReply::unavailable();
  auto opened = desktop.folder(folder_id);
  if (!opened) return ControlReply::unavailable();
  if (bridge::discovered_destinations(*opened).size() >= bridge::kMaxOfferedDestinations) {
    return ControlReply::rejected(ErrorCode::TooManyFolders);
  }
  if (auto made = desktop.create_child_dir(folder_id, *name); !made) {
    switch (made.error()) {
      case WorkspaceError::InvalidName:
        return ControlReply::rejected(ErrorCode::InvalidName);
      case WorkspaceError::AlreadyExists:
        return ControlReply::rejected(ErrorCode::AlreadyExists);
      default:
        return ControlReply::unavailable();
    }
  }
  return ControlReply::message(folder_created_message(folder_id, *id, *name));
}

}  // namespace

std::optional<json::Value> Desktop::session_message(std::string_view folder_id, std::string_view kind,
                                                    std::optional<DecisionPage> page) {
  auto sessions = open_sessions_.lock();
  if (!sessions) return std::nullopt;
  auto it = (*sessions)->find(folder_id);
  if (it == (*sessions)->end()) return std::nullopt;
  const Session& session = it->second;
  const std::uint64_t n = session.pending.size();

  json::Value decisions = json::Value::empty_array();
  if (kind == "session") {
    for (const auto& [image_id, decision] : session.pending) {
      if (decisions.items().size() == kSessionMessageDecisions) break;
      decisions.push_back(decision.to_value());
    }
    return session_reply(folder_id, "session", session.revision, std::move(decisions), std::nullopt);
  }
  if (kind != "decisions" || !page) return std::nullopt;
  std::uint64_t reach = 0;
  const bool wrapped = __builtin_add_overflow(page->start, std::uint64_t{page->length}, &reach);
  const std::uint64_t end = wrapped ? n : std::min(n, reach);
  if (page->start < end) {
    auto from = std::next(session.pending.begin(), static_cast<std::ptrdiff_t>(page->start));
    for (std::uint64_t i = page->start; i < end; ++i, ++from) decisions.push_back(from->second.to_value());
  }
  json::Value next = !wrapped && reach < n ? json::Value::from_string(std::to_string(reach)) : json::Value::null();
  return session_reply(folder_id, "decisions", session.revision, std::move(decisions), std::move(next));
}

pairing::ControlReply Desktop::control(std::string_view, std::string_view source_id, const ClientBody& body) {
  const auto& kind = body.kind;
  if (std::holds_alternative<ClientBody::Resume>(kind)) return resume(*this, source_id);
  if (const auto* list = std::get_if<ClientBody::ListDecisions>(&kind)) return list_decisions(*this, source_id, *list);
  if (const auto* set = std::get_if<ClientBody::SetDecision>(&kind)) {
    return set_decision(*this, source_id, set->decision);
  }
  if (const auto* reset = std::get_if<ClientBody::ResetSession>(&kind)) {
    return reset_session(*this, source_id, reset->expected_revision);
  }
  if (const auto* open = std::get_if<ClientBody::OpenSubfolder>(&kind)) {
    return open_subfolder(*this, source_id, open->destination_id);
  }
  if (const auto* apply = std::get_if<ClientBody::ApplyBatch>(&kind)) return apply_batch(*this, source_id, apply->batch);
  if (const auto* status = std::get_if<ClientBody::BatchStatus>(&kind)) return batch_status(source_id, status->batch);
  if (const auto* undo = std::get_if<ClientBody::UndoOperation>(&kind)) {
    return phone_undo(source_id, undo->operation_id, undo->undo_request_id, undo->undo_token);
  }
  if (const auto* create = std::get_if<ClientBody::CreateFolder>(&kind)) {
    return create_folder(*this, source_id, create->name);
  }
  // The kinds the pairing service answers itself never reach a change here.
  return ControlReply::unavailable();
}

}  // namespace sorvane::workspace
