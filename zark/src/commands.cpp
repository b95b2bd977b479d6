#include "zark/commands.hpp"

#include "zark/unicode.hpp"

namespace zark::commands {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

json::Status validate_nonblank_bounded(const json::Node& n, std::string& out, std::size_t max_chars) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  if (!unicode::is_nonblank(n.text) || unicode::scalar_count(n.text) > max_chars)
    return json::fail_at(n, "string must be nonblank and within bounds");
  out = n.text;
  return {};
}

json::Status deserialize_subagent_child_id(const json::Node& n, std::string& out) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  const std::string& s = n.text;
  // Child ids become path components: no separator, and no "." or ".." since
  // the first character must be a letter or digit.
  bool ok = !s.empty() && s.size() <= 128 && ascii_alnum(s[0]);
  for (char c : s) ok = ok && (ascii_alnum(c) || c == '-' || c == '.' || c == '_');
  if (!ok) return json::fail_at(n, "subagent child id is invalid");
  out = s;
  return {};
}

json::Status deserialize_optional_hash(const json::Node& n, std::string& out) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  const std::string& s = n.text;
  bool ok = s.size() == 64;
  for (char c : s) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return json::fail_at(n, "hash must be 64 lowercase hexadecimal characters");
  out = s;
  return {};
}

json::Status deserialize_saved_subagent_name(const json::Node& n, std::string& out) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  const std::string& s = n.text;
  bool ok = !s.empty() && s.size() <= 33 && s[0] >= 'a' && s[0] <= 'z';
  for (char c : s) ok = ok && (ascii_lower_or_digit(c) || c == '-');
  if (!ok) return json::fail_at(n, "saved subagent name is invalid");
  out = s;
  return {};
}

}  // namespace zark::commands

// ------------------------------------------------------------ approval commands

namespace zark::commands {

json::Status read_value(const json::Node& n, ApprovalResolve& out) {
  return json::Fields(json::Unknown::Skip)
      .required("approvalId", out.approval_id)
      .defaulted("actionHash", out.action_hash)
      .required("decision", out.decision)
      .read(n);
}

void write_value(json::Writer& w, const ApprovalResolve& v) {
  w.begin_object();
  w.field("approvalId", v.approval_id);
  w.field("actionHash", v.action_hash);
  w.field("decision", v.decision);
  w.end_object();
}

json::Status read_value(const json::Node& n, ApprovalRevoke& out) {
  return json::Fields(json::Unknown::Reject)
      .required("ruleId", out.rule_id)
      .required("threadId", out.thread_id)
      .required("turnId", out.turn_id)
      .read(n);
}

void write_value(json::Writer& w, const ApprovalRevoke& v) {
  w.begin_object();
  w.field("ruleId", v.rule_id);
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.end_object();
}

json::Status read_value(const json::Node& n, ContextRevoke& out) {
  return json::Fields(json::Unknown::Reject).required("grantPath", out.grant_path).read(n);
}

void write_value(json::Writer& w, const ContextRevoke& v) {
  w.begin_object();
  w.field("grantPath", v.grant_path);
  w.end_object();
}

void write_value(json::Writer& w, const ApprovalRule& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("actionHash", v.action_hash);
  w.field("structuredAction", v.structured_action);
  w.end_object();
}

}  // namespace zark::commands
