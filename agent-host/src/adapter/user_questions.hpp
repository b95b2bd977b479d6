// Questions that the runtime puts to the user in the middle of a turn: the
// request is vetted here, kept under a host id until the user answers, and
// answered or refused towards the runtime.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.hpp"
#include "zark/json.hpp"
#include "zark/questions.hpp"

namespace adapter::user_questions {

inline constexpr std::size_t kMaxParamsBytes = 24'576;
inline constexpr std::size_t kMaxScopeIdBytes = 200;
inline constexpr std::size_t kMaxPending = 8;

// A vetted "item/tool/requestUserInput": the asking turn and its questions.
struct Request {
  std::string thread_id;
  std::string turn_id;
  std::vector<zark::questions::UserQuestion> questions;
};

// None when the request is refused (too long, malformed, a secret question,
// or a question set the client protocol would not accept).
std::optional<Request> parse(std::string_view params);

// {"error":{"code":-32602,"message":"Question unavailable"},"id":<id>}
zark::json::Value rejection(const zark::json::Value& rpc_id);

struct PendingQuestion {
  std::string turn_id;
  std::vector<zark::questions::UserQuestion> questions;
  zark::json::Value rpc_id;  // exactly as received; never null
};

// What the reader does with one request: reply at once, or hand the session
// a question under its new host id.
struct Received {
  std::optional<zark::json::Value> reply;
  std::optional<std::string> question_id;
  std::optional<Request> request;
};

// The questions waiting for the user, shared by the reader and the
// adapter's methods. The lock is held only for a lookup or an update, never
// across a write to the runtime.
class PendingQuestions {
 public:
  // Vets and admits a request. Refused when parsing refuses, when kMaxPending
  // are waiting, or when a waiting question has an equal JSON-RPC id.
  Received receive(const zark::json::Value& rpc_id, std::string_view params);

  // The response that answers the question; the entry is removed. Protocol
  // when it is not pending or the answers do not normalise (it then stays).
  AdapterResult<zark::json::Value> take_answer(const std::string& question_id,
                                               const std::map<std::string, std::string>& answers,
                                               const std::map<std::string, std::vector<std::string>>& selected,
                                               const std::map<std::string, std::string>& custom);
  // The refusal of the question; the entry is removed. Protocol when none.
  AdapterResult<zark::json::Value> take_rejection(const std::string& question_id);

  // Drops the questions of a turn, with no reply to the runtime.
  void purge_turn(std::string_view turn_id);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PendingQuestion> entries_;
};

// The turn that a "turn/completed" or "turn/failed" ends, read the way the
// notice mapping reads it; none for other methods or unreadable params.
std::optional<std::string> ended_turn(std::string_view method, std::string_view params);

// The params of the notice that hands a question to the session:
// {"questionId","questions","threadId","turnId"} as compact JSON text.
std::string question_notice_params(const std::string& question_id, const Request& request);

}  // namespace adapter::user_questions
