#include "zark/events.hpp"

#include <nlohmann/json.hpp>

// ============================================ subagents, child interactions, browser ops

namespace zark::events {

namespace {

using json::Fields;
using json::Unknown;

// Reads into a fresh record so that nothing of a failed read is left behind.
template <class T, class Table>
json::Status read_fresh(T& out, Table table) {
  T v{};
  if (auto s = table(v); !s) return s;
  out = std::move(v);
  return {};
}

}  // namespace

json::Status read_value(const json::Node& n, SubagentLifecycle& out) {
  return read_fresh(out, [&](SubagentLifecycle& r) {
    return Fields(Unknown::Reject)
        .required("childId", r.child_id)
        .required("agentName", r.agent_name)
        .required("status", r.status)
        .required("createdAt", r.created_at)
        .required("updatedAt", r.updated_at)
        .optional("progress", r.progress)
        .optional("finalText", r.final_text)
        .optional("errorCode", r.error_code)
        .read(n);
  });
}

void write_value(json::Writer& w, const SubagentLifecycle& v) {
  w.begin_object();
  w.field("childId", v.child_id);
  w.field("agentName", v.agent_name);
  w.field("status", v.status);
  w.field("createdAt", v.created_at);
  w.field("updatedAt", v.updated_at);
  w.field("progress", v.progress);
  w.field("finalText", v.final_text);
  w.field("errorCode", v.error_code);
  w.end_object();
}

json::Value to_value(const SubagentLifecycle& v) {
  json::Value o = json::Value::object();
  o["childId"] = v.child_id;
  o["agentName"] = v.agent_name;
  o["status"] = std::string(json::wire_name(v.status));
  // Kept as unsigned numbers so that times past 2^63 survive whole.
  o["createdAt"] = v.created_at;
  o["updatedAt"] = v.updated_at;
  if (v.progress) o["progress"] = *v.progress;
  if (v.final_text) o["finalText"] = *v.final_text;
  if (v.error_code) o["errorCode"] = std::string(json::wire_name(*v.error_code));
  return o;
}

json::Status read_value(const json::Node& n, BrowserOp& out) {
  return read_fresh(out, [&](BrowserOp& r) {
    return Fields(Unknown::Skip)
        .required("op", r.op)
        .optional("ref", r.ref)
        .optional("url", r.url)
        .optional("text", r.text)
        .optional("deltaY", r.delta_y)
        .optional("timeoutMs", r.timeout_ms)
        .optional("fileId", r.file_id)
        .read(n);
  });
}

void write_value(json::Writer& w, const BrowserOp& v) {
  w.begin_object();
  w.field("op", v.op);
  w.field("ref", v.ref);
  w.field("url", v.url);
  w.field("text", v.text);
  w.field("deltaY", v.delta_y);
  w.field("timeoutMs", v.timeout_ms);
  w.field("fileId", v.file_id);
  w.end_object();
}

}  // namespace zark::events

// ======================================== end of subagents, child interactions, browser ops
