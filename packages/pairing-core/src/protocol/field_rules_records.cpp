// Record rules of the phone protocol: one planned decision and one batch.
#include <string_view>
#include <unordered_set>

#include "sorvane/protocol/field_rules.h"

namespace sorvane::protocol {

// Tests planned decisions and whole batches against the record rules, answering false at the first
// broken rule and changing nothing. canonical_batch runs canonical_decision on its operations and
// adds what only a batch can break: a foreign source, a repeated operation id, or an image planned
// twice.
bool canonical_decision(const PendingDecision& decision) {
  if (decision.image.source.kind != SourceKind::Computer) return false;
  if (!is_source_id(decision.image.source.id)) return false;
  if (!is_opaque_id(decision.image.id)) return false;
  if (decision.revision < 1 || !is_safe_integer(decision.revision)) return false;
  if (!short_text(decision.expected_image_revision)) return false;
  if (decision.destination) {
    // A destination is only ever the subfolder a kept image moves into.
    if (decision.destination->kind != DestinationKind::Folder) return false;
    if (!is_opaque_id(decision.destination->id)) return false;
    if (decision.action != DecisionAction::Keep) return false;
  }
  return true;
}

bool canonical_batch(const ApplyBatch& batch) {
  if (!is_opaque_id(batch.id) || !is_opaque_id(batch.session_id)) return false;
  if (batch.source.kind != SourceKind::Computer || !is_source_id(batch.source.id)) return false;
  // No lower bound of 1 here, unlike a decision's revision.
  if (!is_safe_integer(batch.expected_session_revision)) return false;
  if (!is_utc_timestamp(batch.confirmed_at)) return false;
  if (batch.operations.empty() || batch.operations.size() > kMaxBatchOperations) return false;

  // Views into the batch's own texts; the batch outlives both sets.
  std::unordered_set<std::string_view> seen_operations;
  std::unordered_set<std::string_view> seen_images;
  seen_operations.reserve(batch.operations.size());
  seen_images.reserve(batch.operations.size());
  for (const PlannedOperation& op : batch.operations) {
    if (!is_opaque_id(op.id)) return false;
    if (!canonical_decision(op.decision)) return false;
    // canonical_decision lets Skip through, so this line alone keeps it out of a batch.
    if (op.decision.action == DecisionAction::Skip) return false;
    const SourceRef& source = op.decision.image.source;
    // The kind was already settled by canonical_decision; the id comparison is what ties the image
    // to the batch's own source.
    if (source.kind != SourceKind::Computer || source.id != batch.source.id) return false;
    if (!seen_operations.insert(op.id).second) return false;
    // Distinct operation ids are not enough: operations a and b that both name image x fail at b.
    if (!seen_images.insert(op.decision.image.id).second) return false;
  }
  return true;
}

}  // namespace sorvane::protocol
