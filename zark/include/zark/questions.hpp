// User questions: the records with which the runtime asks and the user
// answers, the limits a question set must meet, and the normalisation of
// answers before they go back to the runtime.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zark/json.hpp"

namespace zark::questions {

struct QuestionOption {
  std::string label;
  std::string description;
  std::optional<std::string> value;  // the answer key when present, else the label
  bool operator==(const QuestionOption&) const = default;
};

struct CustomInputConfig {
  std::optional<std::string> placeholder;
  bool operator==(const CustomInputConfig&) const = default;
};

// Whether free text may be typed: a boolean, or settings (which allow it).
struct CustomInput {
  std::variant<bool, CustomInputConfig> value;
  bool operator==(const CustomInput&) const = default;
};

struct UserQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<QuestionOption> options;
  std::optional<bool> multi_select;
  std::optional<CustomInput> custom_input;
  bool operator==(const UserQuestion&) const = default;
};

// Payload of "task.question.requested".
struct QuestionRequested {
  std::string request_id;
  std::string question_hash;
  std::vector<UserQuestion> questions;
  std::string expires_at;
  std::string text;
  bool operator==(const QuestionRequested&) const = default;
};

// Payload of "task.question.submitted", "task.question.answered",
// "task.question.closed" and of the response to "task.question.reply".
struct QuestionStatus {
  std::string request_id;
  std::string question_hash;
  std::string status;  // free word
  std::string message_id;
  std::string text;
  bool operator==(const QuestionStatus&) const = default;
};

// Payload of "task.question.reply".
struct QuestionReply {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  std::string question_hash;
  std::map<std::string, std::string> answers;
  std::map<std::string, std::vector<std::string>> selected_options;
  std::map<std::string, std::string> custom_text;
  bool operator==(const QuestionReply&) const = default;
};

json::Status read_value(const json::Node& n, QuestionOption& out);
void write_value(json::Writer& w, const QuestionOption& v);
json::Status read_value(const json::Node& n, CustomInputConfig& out);
void write_value(json::Writer& w, const CustomInputConfig& v);
json::Status read_value(const json::Node& n, CustomInput& out);
void write_value(json::Writer& w, const CustomInput& v);
json::Status read_value(const json::Node& n, UserQuestion& out);
void write_value(json::Writer& w, const UserQuestion& v);
json::Status read_value(const json::Node& n, QuestionRequested& out);
void write_value(json::Writer& w, const QuestionRequested& v);
json::Status read_value(const json::Node& n, QuestionStatus& out);
void write_value(json::Writer& w, const QuestionStatus& v);
json::Status read_value(const json::Node& n, QuestionReply& out);
void write_value(json::Writer& w, const QuestionReply& v);

// A bare question list, byte for byte as the `questions` member of a
// QuestionRequested; the question hash is taken over it.
void write_question_list(json::Writer& w, const std::vector<UserQuestion>& questions);

// ------------------------------------------------------ limits and answers

// True when the set may be put to the user (1 to 3 questions, bounded and
// clean texts, unique ids, labels and option keys).
bool valid_questions(const std::vector<UserQuestion>& questions);

// Plain answers: exactly one nonblank answer per question id, trimmed.
// Ordered by id; none when anything is refused.
std::optional<std::map<std::string, std::string>> normalize_answers(
    const std::vector<UserQuestion>& questions, const std::map<std::string, std::string>& answers);

struct NormalizedQuestionAnswer {
  std::vector<std::string> selected_options;  // as received, in order
  std::optional<std::string> custom_text;     // trimmed; may be empty
  bool operator==(const NormalizedQuestionAnswer&) const = default;
};

// Rich answers: chosen option keys and custom text per question id. A
// question without keys or custom text gets no entry; none when anything is
// refused.
std::optional<std::map<std::string, NormalizedQuestionAnswer>> normalize_rich_answers(
    const std::vector<UserQuestion>& questions, const std::map<std::string, std::vector<std::string>>& selected_options,
    const std::map<std::string, std::string>& custom_text);

}  // namespace zark::questions
