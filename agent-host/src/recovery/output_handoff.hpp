// Finished files of a turn: captured from the task folder into the journal as
// pending outputs, then listed, read in hexadecimal chunks and acknowledged by
// the desktop client. Synchronous and stateless; the store serialises calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/system/result.hpp>

#include "result_snapshot.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/commands.hpp"
#include "zark/envelope.hpp"
#include "zark/error.hpp"
#include "zark/output_receipt.hpp"
#include "zark/responses.hpp"

namespace output_handoff {

// Bytes per chunk of "output.read".
inline constexpr std::uint64_t kChunkBytes = 262144;

using CaptureResult = boost::system::result<zark::commands::OutputReceipt, zark::ZarkError>;
using HandleResult = boost::system::result<zark::commands::ResponsePayload, zark::ZarkError>;

// Reads `capture.relative_path` below the task folder with a binary snapshot
// and stores it as a pending output of the capture's turn.
CaptureResult capture(const secure_store::SecureStore& store, const std::filesystem::path& task_folder,
                      const std::optional<result_snapshot::GrantRootIdentity>& identity,
                      zark::commands::OutputCapture capture);
// The entry of cloud sessions; the same as `capture`.
CaptureResult capture_cloud(const secure_store::SecureStore& store, const std::filesystem::path& task_folder,
                            const std::optional<result_snapshot::GrantRootIdentity>& identity,
                            zark::commands::OutputCapture capture);

// Answers "output.list", "output.read" and "output.ack" after checking that
// the envelope names the payload's thread (and turn), and on a cloud desktop
// that it carries a session id. Any other payload is refused.
HandleResult handle(const secure_store::SecureStore& store, const zark::EnvelopeHeader& header,
                    zark::commands::CommandPayload payload, bool cloud_desktop);

// NotFound and InvalidOutput are the scope refusal ("INVALID_ENVELOPE");
// everything else is "OUTPUT_UNAVAILABLE", retryable.
zark::ZarkError storage_error(secure_store::StoreError kind);

zark::commands::OutputReceipt receipt(const secure_store::BinaryOutput& output);

}  // namespace output_handoff
