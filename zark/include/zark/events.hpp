// Event payload records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zark/json.hpp"

// ============================================ subagents, child interactions, browser ops

namespace zark::events {

enum class SubagentStatus : std::uint8_t { Queued, Running, Completed, Failed, Cancelled, Interrupted };

// Why a child ended without completing; an interrupted child has a status but
// no error code.
enum class SubagentErrorCode : std::uint8_t { Failed, Cancelled };

enum class ChildInteractionKind : std::uint8_t { Question, Approval };

}  // namespace zark::events

template <>
struct zark::json::EnumNames<zark::events::SubagentStatus> {
  using E = zark::events::SubagentStatus;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Queued, "queued"},       {E::Running, "running"},     {E::Completed, "completed"},
      {E::Failed, "failed"},       {E::Cancelled, "cancelled"}, {E::Interrupted, "interrupted"},
  };
};

template <>
struct zark::json::EnumNames<zark::events::SubagentErrorCode> {
  using E = zark::events::SubagentErrorCode;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Failed, "failed"},
      {E::Cancelled, "cancelled"},
  };
};

template <>
struct zark::json::EnumNames<zark::events::ChildInteractionKind> {
  using E = zark::events::ChildInteractionKind;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Question, "question"},
      {E::Approval, "approval"},
  };
};

namespace zark::events {

// Payload of "subagent.started", "subagent.updated" and "subagent.finished",
// the `child` of the subagent responses, and the form in which the session
// journals a child. Unknown keys are refused. Times are whole Unix seconds.
//
// Two forms with the same rules: compact text (`json::to_text`,
// `json::read_text`) and the in-memory value (`to_value` below, read back
// with `json::from_value<SubagentLifecycle>`), whose keys come out sorted.
struct SubagentLifecycle {
  std::string child_id;
  std::string agent_name;
  SubagentStatus status = SubagentStatus::Queued;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> progress;
  std::optional<std::string> final_text;
  std::optional<SubagentErrorCode> error_code;
  bool operator==(const SubagentLifecycle&) const = default;
};

json::Status read_value(const json::Node& n, SubagentLifecycle& out);
void write_value(json::Writer& w, const SubagentLifecycle& v);
json::Value to_value(const SubagentLifecycle& v);

// Payload of "browser.op": one operation for the desktop's browser. Values
// are not checked here; the relay has normalised them. Unknown keys are
// skipped. A copy shares nothing with its source.
struct BrowserOp {
  std::string op;
  std::optional<std::string> ref;
  std::optional<std::string> url;
  std::optional<std::string> text;
  std::optional<std::int64_t> delta_y;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> file_id;
  bool operator==(const BrowserOp&) const = default;
};

json::Status read_value(const json::Node& n, BrowserOp& out);
void write_value(json::Writer& w, const BrowserOp& v);

}  // namespace zark::events

// ======================================== end of subagents, child interactions, browser ops
