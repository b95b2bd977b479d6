/*
 * Serves a turn's finished files to the desktop client. capture snapshots a file below the task
 * folder into the store as a pending output. handle checks that the envelope's thread and turn ids
 * equal the payload's, then lists outputs, reads one chunk as hex, or acknowledges an output.
 * Store errors for missing or invalid outputs become the same refusal as a wrong scope.
 */
#include "output_handoff.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zark/hex.hpp"

namespace output_handoff {

namespace zc = zark::commands;

namespace {

constexpr std::size_t kMaxIdBytes = 128;

// This is the one refusal, and it is not retryable; bad scope, unknown payloads and failed
// snapshots all share it.
zark::ZarkError scope_refusal() {
  return zark::ZarkError::make("INVALID_ENVELOPE", zark::ErrorCategory::Validation, false,
                               "output scope is unavailable");
}

// The payload's id must be 1 to 128 bytes and equal to the envelope's.
bool same_scope(std::string_view payload_id, const std::optional<std::string>& header_id) {
  // An envelope without the id never matches, so payload "t1" with no header thread id is refused.
  // A 129-byte id is refused even when both sides agree.
  return !payload_id.empty() && payload_id.size() <= kMaxIdBytes && header_id && *header_id == payload_id;
}

HandleResult list(const secure_store::SecureStore& store, const zc::OutputList& cmd) {
  auto outputs = store.binary_outputs_for_thread(cmd.thread_id);
  if (!outputs) return storage_error(outputs.error());
  zc::ResponsePayload::OutputList answer;
  answer.outputs.reserve(outputs->size());
  for (const auto& o : *outputs) answer.outputs.push_back(receipt(o));
  // chunk_bytes tells the client how many bytes each output.read chunk carries.
  answer.chunk_bytes = kChunkBytes;
  return zc::ResponsePayload{std::move(answer)};
}

HandleResult read(const secure_store::SecureStore& store, const zc::OutputRead& cmd) {
  auto chunk = store.read_binary_output_chunk(cmd.thread_id, cmd.turn_id, cmd.output_id, cmd.chunk_index);
  if (!chunk) return storage_error(chunk.error());
  // Each raw chunk is sent hex-encoded at two characters per byte, so a 262144-byte chunk becomes
  // 524288 characters.
  return zc::ResponsePayload{zc::ResponsePayload::OutputRead{cmd.output_id, cmd.chunk_index, zark::to_hex(*chunk)}};
}

HandleResult ack(const secure_store::SecureStore& store, const zc::OutputAck& cmd) {
  auto moved = store.acknowledge_binary_output(cmd.thread_id, cmd.turn_id, cmd.output_id, cmd.sha256);
  if (!moved) return storage_error(moved.error());
  return zc::ResponsePayload{zc::ResponsePayload::OutputAck{cmd.output_id, *moved}};
}

}  // namespace

CaptureResult capture(const secure_store::SecureStore& store, const std::filesystem::path& task_folder,
                      const std::optional<result_snapshot::GrantRootIdentity>& identity, zc::OutputCapture capture) {
  auto snapshot = result_snapshot::binary_snapshot(task_folder, capture.relative_path, identity);
  // Any snapshot failure, whatever its cause, is answered as an unavailable scope.
  if (!snapshot) return scope_refusal();
  auto saved = store.save_binary_output(capture.thread_id, capture.turn_id, capture.relative_path,
                                        snapshot->mime_type, secure_store::as_bytes(snapshot->bytes));
  if (!saved) return storage_error(saved.error());
  return receipt(*saved);
}

CaptureResult capture_cloud(const secure_store::SecureStore& store, const std::filesystem::path& task_folder,
                            const std::optional<result_snapshot::GrantRootIdentity>& identity,
                            zc::OutputCapture request) {
  return capture(store, task_folder, identity, std::move(request));
}

HandleResult handle(const secure_store::SecureStore& store, const zark::EnvelopeHeader& header,
                    zc::CommandPayload payload, bool cloud_desktop) {
  // On a cloud desktop, an empty session id refuses every command before the payload is looked at.
  if (cloud_desktop && header.session_id.empty()) return scope_refusal();
  if (const auto* cmd = std::get_if<zc::OutputList>(&payload.value)) {
    // A list is scoped to a thread only, so an envelope that also names a turn is refused.
    if (!same_scope(cmd->thread_id, header.thread_id) || header.turn_id) return scope_refusal();
    return list(store, *cmd);
  }
  if (const auto* cmd = std::get_if<zc::OutputRead>(&payload.value)) {
    if (!same_scope(cmd->thread_id, header.thread_id) || !same_scope(cmd->turn_id, header.turn_id))
      return scope_refusal();
    return read(store, *cmd);
  }
  if (const auto* cmd = std::get_if<zc::OutputAck>(&payload.value)) {
    if (!same_scope(cmd->thread_id, header.thread_id) || !same_scope(cmd->turn_id, header.turn_id))
      return scope_refusal();
    return ack(store, *cmd);
  }
  return scope_refusal();
}

zark::ZarkError storage_error(secure_store::StoreError kind) {
  // Missing and invalid outputs get the same answer as a scope mismatch, so the client learns
  // nothing more from them than from a wrong scope.
  if (kind == secure_store::StoreError::NotFound || kind == secure_store::StoreError::InvalidOutput)
    return scope_refusal();
  return zark::ZarkError::make("OUTPUT_UNAVAILABLE", zark::ErrorCategory::Internal, true,
                               "output could not be read");
}

zc::OutputReceipt receipt(const secure_store::BinaryOutput& o) {
  return zc::OutputReceipt{o.id, o.thread_id, o.turn_id, o.relative_path, o.mime_type, o.size_bytes, o.sha256};
}

}  // namespace output_handoff
