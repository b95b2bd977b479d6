/*
 * Vets a runtime's request for user input, holds it under a fresh host id, and later turns the
 * user's reply or refusal into a JSON-RPC response carrying the request's own id. parse reads the
 * params through the read_* helpers, and each of them accepts a positional array or a keyed object
 * for options and questions. PendingQuestions::receive admits a parsed request into a
 * mutex-guarded map, and take_answer or take_rejection remove the entry once they have built the
 * reply. The AppServerAdapter methods take that reply under the lock and only then await the
 * write.
 */
#include "user_questions.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "zark/ids.hpp"

namespace adapter::user_questions {

namespace json = zark::json;
namespace q = zark::questions;
using P = json::Fields::Presence;

namespace {

// Every refusal carries the same text, placed at the offending node, so callers learn where
// reading failed but not which rule failed.
json::Status refuse(const json::Node& at) { return json::fail_at(at, "question request refused"); }

json::Status read_text(const json::Node& n, std::string& out) {
  if (!n.is_string()) return refuse(n);
  out = n.text();
  return {};
}

// Absent and null both leave `out` unset.
json::Status read_optional_text(const json::Node& n, std::optional<std::string>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto st = read_text(n, s); !st) return st;
  out = std::move(s);
  return {};
}

// An option is either [label, description] or [label, description, value], or else an object with
// those keys; unknown keys in the object are skipped.
json::Status read_option(const json::Node& n, q::QuestionOption& out) {
  if (n.kind == json::Kind::Array) {
    const auto& it = n.items();
    if (it.size() < 2 || it.size() > 3) return refuse(n);
    if (auto st = read_text(it[0], out.label); !st) return st;
    if (auto st = read_text(it[1], out.description); !st) return st;
    if (it.size() == 3) return read_optional_text(it[2], out.value);
    return {};
  }
  if (!n.is_object()) return refuse(n);
  return json::Fields(json::Unknown::Skip)
      .custom("label", P::Required, [&](const json::Node& m) { return read_text(m, out.label); })
      .custom("description", P::Required, [&](const json::Node& m) { return read_text(m, out.description); })
      .custom("value", P::Optional, [&](const json::Node& m) { return read_optional_text(m, out.value); })
      .read(n);
}

json::Status read_options(const json::Node& n, std::vector<q::QuestionOption>& out) {
  out.clear();
  // Null means no options and leaves the list empty rather than refusing the request.
  if (n.is_null()) return {};
  if (n.kind != json::Kind::Array) return refuse(n);
  for (const json::Node& item : n.items()) {
    q::QuestionOption option;
    if (auto st = read_option(item, option); !st) return st;
    out.push_back(std::move(option));
  }
  return {};
}

json::Status read_custom_input(const json::Node& n, std::optional<q::CustomInput>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  // A bare boolean is kept as it is inside CustomInput; an object yields a config whose only field
  // read is placeholder.
  if (n.kind == json::Kind::Bool) {
    out = q::CustomInput{n.boolean()};
    return {};
  }
  if (!n.is_object()) return refuse(n);
  q::CustomInputConfig config;
  auto st = json::Fields(json::Unknown::Skip)
                .custom("placeholder", P::Optional,
                        [&](const json::Node& m) { return read_optional_text(m, config.placeholder); })
                .read(n);
  if (!st) return st;
  out = q::CustomInput{std::move(config)};
  return {};
}

json::Status read_optional_bool(const json::Node& n, std::optional<bool>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  if (n.kind != json::Kind::Bool) return refuse(n);
  out = n.boolean();
  return {};
}

json::Status read_secret(const json::Node& n, bool& secret) {
  if (n.kind != json::Kind::Bool) return refuse(n);  // null included
  secret = n.boolean();
  return {};
}

// One runtime question, converted on the way; `secret` reports "isSecret".
json::Status read_question(const json::Node& n, q::UserQuestion& out, bool& secret) {
  // The flag is reset first, so the caller sees false whenever index 6 or the isSecret key is
  // absent.
  secret = false;
  if (n.kind == json::Kind::Array) {
    const auto& it = n.items();
    // In positional form, id, header, question and options are required, and multiSelect,
    // customInput and isSecret follow at indexes 4, 5 and 6. A 5-item array therefore reads
    // multiSelect but leaves customInput unset.
    if (it.size() < 4 || it.size() > 7) return refuse(n);
    if (auto st = read_text(it[0], out.id); !st) return st;
    if (auto st = read_text(it[1], out.header); !st) return st;
    if (auto st = read_text(it[2], out.question); !st) return st;
    if (auto st = read_options(it[3], out.options); !st) return st;
    if (it.size() > 4)
      if (auto st = read_optional_bool(it[4], out.multi_select); !st) return st;
    if (it.size() > 5)
      if (auto st = read_custom_input(it[5], out.custom_input); !st) return st;
    if (it.size() > 6) return read_secret(it[6], secret);
    return {};
  }
  if (!n.is_object()) return refuse(n);
  return json::Fields(json::Unknown::Skip)
      .custom("id", P::Required, [&](const json::Node& m) { return read_text(m, out.id); })
      .custom("header", P::Required, [&](const json::Node& m) { return read_text(m, out.header); })
      .custom("question", P::Required, [&](const json::Node& m) { return read_text(m, out.question); })
      .custom("options", P::Optional, [&](const json::Node& m) { return read_options(m, out.options); })
      .custom("multiSelect", P::Optional, [&](const json::Node& m) { return read_optional_bool(m, out.multi_select); })
      .custom("customInput", P::Optional, [&](const json::Node& m) { return read_custom_input(m, out.custom_input); })
      .custom("isSecret", P::Defaulted, [&](const json::Node& m) { return read_secret(m, secret); })
      .read(n);
}

// Ids may be strings or integers, and an integer becomes its decimal text, so 42 and "42" give the
// same text here. Any other kind, and a missing node, give none.
std::optional<std::string> id_text(const json::Node* n) {
  if (n == nullptr) return std::nullopt;
  switch (n->kind) {
    case json::Kind::String: return std::string(n->text());
    case json::Kind::Unsigned: return std::to_string(n->unsigned_());
    case json::Kind::Negative: return std::to_string(n->negative());
    default: return std::nullopt;
  }
}

std::optional<std::string> scope_id(const json::Node& params, std::string_view key) {
  auto id = id_text(params.find(key));
  // An empty id, or one longer than kMaxScopeIdBytes, is refused just like a missing one.
  if (!id || id->empty() || id->size() > kMaxScopeIdBytes) return std::nullopt;
  return id;
}

// JSON-RPC ids are equal when they are the same kind of value with the same
// content: the text "7" never equals the number 7.
bool same_rpc_id(const json::Value& a, const json::Value& b) { return a.type() == b.type() && a == b; }

}  // namespace

std::optional<Request> parse(std::string_view params) {
  // The length is checked before parsing, so an oversized body is never parsed.
  if (params.size() > kMaxParamsBytes) return std::nullopt;
  auto doc = json::parse(params);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Node& root = *doc;
  Request out;
  auto thread_id = scope_id(root, "threadId");
  auto turn_id = scope_id(root, "turnId");
  if (!thread_id || !turn_id) return std::nullopt;
  out.thread_id = std::move(*thread_id);
  out.turn_id = std::move(*turn_id);
  // isBlocking may be absent or a boolean, and its value is not used; any autoResolutionMs other
  // than null refuses the whole request.
  if (const json::Node* b = root.find("isBlocking"); b && b->kind != json::Kind::Bool) return std::nullopt;
  if (const json::Node* a = root.find("autoResolutionMs"); a && !a->is_null()) return std::nullopt;
  const json::Node* list = root.find("questions");
  if (list == nullptr || list->kind != json::Kind::Array) return std::nullopt;
  bool any_secret = false;
  for (const json::Node& item : list->items()) {
    q::UserQuestion question;
    bool secret = false;
    if (!read_question(item, question, secret)) return std::nullopt;
    any_secret = any_secret || secret;
    out.questions.push_back(std::move(question));
  }
  // A single secret question refuses the whole request; this is checked only after every question
  // has been read successfully.
  if (any_secret) return std::nullopt;
  if (!q::valid_questions(out.questions)) return std::nullopt;
  return out;
}

json::Value rejection(const json::Value& rpc_id) {
  json::Value error = json::Value::object();
  error["code"] = -32602;
  error["message"] = "Question unavailable";
  json::Value o = json::Value::object();
  o["error"] = std::move(error);
  o["id"] = rpc_id;
  return o;
}

Received PendingQuestions::receive(const json::Value& rpc_id, std::string_view params) {
  Received out;
  // Parsing runs before the lock is taken, so the lock covers only the capacity check, the id scan
  // and the insert.
  auto request = parse(params);
  std::lock_guard lock(mutex_);
  // A failed parse, a full store and a duplicate JSON-RPC id all get the same rejection reply. The
  // scan keeps two waiting entries from sharing one id and is bounded by kMaxPending entries.
  bool refused = !request || entries_.size() >= kMaxPending;
  for (const auto& [id, entry] : entries_)
    if (!refused && same_rpc_id(entry.rpc_id, rpc_id)) refused = true;
  if (refused) {
    out.reply = rejection(rpc_id);
    return out;
  }
  // The host id is fresh for each admitted request and is the map key that take_answer and
  // take_rejection look up.
  std::string question_id = zark::ids::new_message_id();
  // Only the turn id, the questions and the rpc id are kept; the thread id travels only in the
  // returned request.
  entries_.emplace(question_id, PendingQuestion{request->turn_id, request->questions, rpc_id});
  out.question_id = std::move(question_id);
  out.request = std::move(request);
  return out;
}

AdapterResult<json::Value> PendingQuestions::take_answer(const std::string& question_id,
                                                         const std::map<std::string, std::string>& answers,
                                                         const std::map<std::string, std::vector<std::string>>& selected,
                                                         const std::map<std::string, std::string>& custom) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(question_id);
  if (it == entries_.end()) return value_error(AdapterError::Protocol);
  const PendingQuestion& entry = it->second;
  json::Value per_question = json::Value::object();
  // An empty plain map goes the rich way, so a reply with nothing in it
  // reaches the runtime as {"answers":{}}.
  if (!selected.empty() || !custom.empty() || answers.empty()) {
    // On the rich path, each normalised answer lists its selected option labels and then its
    // custom text when that is non-empty. For example, selected ["A"] with custom "x" gives
    // {"answers":["A","x"]}.
    auto rich = q::normalize_rich_answers(entry.questions, selected, custom);
    // When normalisation fails, the entry is left in place, so the question can still be answered
    // or rejected.
    if (!rich) return value_error(AdapterError::Protocol);
    for (const auto& [id, answer] : *rich) {
      json::Value texts = json::Value::array();
      for (const std::string& label : answer.selected_options) texts.push_back(label);
      if (answer.custom_text && !answer.custom_text->empty()) texts.push_back(*answer.custom_text);
      per_question[id] = json::Value{{"answers", std::move(texts)}};
    }
  } else {
    auto plain = q::normalize_answers(entry.questions, answers);
    if (!plain) return value_error(AdapterError::Protocol);
    // On the plain path, each answer text becomes a one-element answers array.
    for (const auto& [id, text] : *plain) per_question[id] = json::Value{{"answers", json::Value::array({text})}};
  }
  json::Value response = json::Value::object();
  response["id"] = entry.rpc_id;
  response["result"] = json::Value{{"answers", std::move(per_question)}};
  // The entry is erased only after the response is fully built, so every earlier return leaves it
  // pending.
  entries_.erase(it);
  return value_ok(std::move(response));
}

AdapterResult<json::Value> PendingQuestions::take_rejection(const std::string& question_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(question_id);
  if (it == entries_.end()) return value_error(AdapterError::Protocol);
  json::Value reply = rejection(it->second.rpc_id);
  entries_.erase(it);
  return value_ok(std::move(reply));
}

void PendingQuestions::purge_turn(std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  // Matching is by turn id alone, because the entry does not store a thread id.
  std::erase_if(entries_, [&](const auto& e) { return e.second.turn_id == turn_id; });
}

void PendingQuestions::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t PendingQuestions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::string> ended_turn(std::string_view method, std::string_view params) {
  // Only the two ending methods are read; any other method returns none without parsing.
  if (method != "turn/completed" && method != "turn/failed") return std::nullopt;
  auto doc = json::parse(params);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Node* turn = doc->find("turn");
  // For turn/completed, a present turn member decides the result: a non-object turn or an
  // unreadable id gives an empty string rather than none, and turnId is never consulted.
  if (method == "turn/completed" && turn != nullptr) {
    const json::Node* id = turn->is_object() ? turn->find("id") : nullptr;
    return id_text(id).value_or(std::string());
  }
  // For turn/failed, or for turn/completed without a turn member, turn.id is tried first and then
  // a top-level turnId; if neither can be read, the result is an empty string.
  if (turn != nullptr && turn->is_object())
    if (auto id = id_text(turn->find("id"))) return id;
  return id_text(doc->find("turnId")).value_or(std::string());
}

// Fields are written in ascending key order: questionId, questions, threadId, turnId.
std::string question_notice_params(const std::string& question_id, const Request& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("questionId", question_id);
  w.key("questions");
  q::write_question_list(w, request.questions);
  w.field("threadId", request.thread_id);
  w.field("turnId", request.turn_id);
  w.end_object();
  return out;
}

}  // namespace adapter::user_questions

namespace adapter {

Awaitable<AdapterResult<void>> AppServerAdapter::answer_question(
    std::string question_id, std::map<std::string, std::string> answers,
    std::map<std::string, std::vector<std::string>> selected_options, std::map<std::string, std::string> custom_texts) {
  // take_answer removes the entry under its lock before the write is awaited, so a failed write
  // leaves nothing pending.
  auto response = pending_questions().take_answer(question_id, answers, selected_options, custom_texts);
  if (!response) co_return response.error();
  co_return co_await write_json(std::move(*response));
}

Awaitable<AdapterResult<void>> AppServerAdapter::reject_question(std::string question_id) {
  // As with answers, the entry is gone before the refusal is written.
  auto refusal = pending_questions().take_rejection(question_id);
  if (!refusal) co_return refusal.error();
  co_return co_await write_json(std::move(*refusal));
}

}  // namespace adapter
