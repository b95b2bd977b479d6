/*
 * Reads and writes the JSON records of the user-question exchange: options, custom-input settings,
 * questions, and the request, status and reply messages. It also checks a question list against
 * byte limits, Unicode control-character rules and uniqueness rules. It then turns a client's
 * answers into normalized maps. Each record has a read_value built from a json::Fields chain and a
 * matching write_value that emits the same keys. Both normalize functions run valid_questions
 * first and return std::nullopt on the first rule broken, so callers get either a fully checked
 * map or nothing.
 */
#include "zark/questions.hpp"

#include <set>
#include <string_view>

#include <unicode/uchar.h>

#include "zark/unicode.hpp"

namespace zark::questions {

// ------------------------------------------------------------------ records

json::Status read_value(const json::Node& n, QuestionOption& out) {
  // Option objects are read with json::Unknown::Reject, as are CustomInputConfig, UserQuestion and
  // QuestionReply, while QuestionRequested and QuestionStatus use Unknown::Skip.
  return json::Fields(json::Unknown::Reject)
      .required("label", out.label)
      .required("description", out.description)
      .optional("value", out.value)
      .read(n);
}

void write_value(json::Writer& w, const QuestionOption& v) {
  w.begin_object();
  w.field("label", v.label);
  w.field("description", v.description);
  w.field("value", v.value);
  w.end_object();
}

json::Status read_value(const json::Node& n, CustomInputConfig& out) {
  return json::Fields(json::Unknown::Reject).optional("placeholder", out.placeholder).read(n);
}

void write_value(json::Writer& w, const CustomInputConfig& v) {
  w.begin_object();
  w.field("placeholder", v.placeholder);
  w.end_object();
}

// A customInput value may be a bare JSON boolean or a config object. The Bool kind is tested
// first. Any other node is tried as a CustomInputConfig, and if that also fails the error names
// "CustomInput".
json::Status read_value(const json::Node& n, CustomInput& out) {
  if (n.kind == json::Kind::Bool) {
    out.value = n.boolean();
    return {};
  }
  CustomInputConfig config;
  if (read_value(n, config)) {
    out.value = std::move(config);
    return {};
  }
  return json::no_variant_matched(n, "CustomInput");
}

// Mirrors the reader: the bool alternative goes out as a bare boolean and otherwise the config
// object is written, so a written value reads back into the same alternative.
void write_value(json::Writer& w, const CustomInput& v) {
  if (const bool* b = std::get_if<bool>(&v.value))
    w.boolean(*b);
  else
    write_value(w, std::get<CustomInputConfig>(v.value));
}

// "options" is defaulted, so a question without that key still reads, while "multiSelect" and
// "customInput" stay optional and keep their absent state.
json::Status read_value(const json::Node& n, UserQuestion& out) {
  return json::Fields(json::Unknown::Reject)
      .required("id", out.id)
      .required("header", out.header)
      .required("question", out.question)
      .defaulted("options", out.options)
      .optional("multiSelect", out.multi_select)
      .optional("customInput", out.custom_input)
      .read(n);
}

void write_value(json::Writer& w, const UserQuestion& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("header", v.header);
  w.field("question", v.question);
  w.field("options", v.options);
  w.field("multiSelect", v.multi_select);
  w.field("customInput", v.custom_input);
  w.end_object();
}

// Used by the QuestionRequested writer after it emits the "questions" key itself; it only forwards
// to the vector writer.
void write_question_list(json::Writer& w, const std::vector<UserQuestion>& questions) {
  write_value(w, questions);
}

json::Status read_value(const json::Node& n, QuestionRequested& out) {
  return json::Fields(json::Unknown::Skip)
      .required("requestId", out.request_id)
      .required("questionHash", out.question_hash)
      .required("questions", out.questions)
      .required("expiresAt", out.expires_at)
      .required("text", out.text)
      .read(n);
}

void write_value(json::Writer& w, const QuestionRequested& v) {
  w.begin_object();
  w.field("requestId", v.request_id);
  w.field("questionHash", v.question_hash);
  w.key("questions");
  write_question_list(w, v.questions);
  w.field("expiresAt", v.expires_at);
  w.field("text", v.text);
  w.end_object();
}

json::Status read_value(const json::Node& n, QuestionStatus& out) {
  return json::Fields(json::Unknown::Skip)
      .required("requestId", out.request_id)
      .required("questionHash", out.question_hash)
      .required("status", out.status)
      .required("messageId", out.message_id)
      .required("text", out.text)
      .read(n);
}

void write_value(json::Writer& w, const QuestionStatus& v) {
  w.begin_object();
  w.field("requestId", v.request_id);
  w.field("questionHash", v.question_hash);
  w.field("status", v.status);
  w.field("messageId", v.message_id);
  w.field("text", v.text);
  w.end_object();
}

// All three answer maps are defaulted on read. The writer below omits selectedOptions and
// customText when they are empty, so a reply with empty maps still reads back through these
// defaults.
json::Status read_value(const json::Node& n, QuestionReply& out) {
  return json::Fields(json::Unknown::Reject)
      .required("threadId", out.thread_id)
      .required("turnId", out.turn_id)
      .required("requestId", out.request_id)
      .required("questionHash", out.question_hash)
      .defaulted("answers", out.answers)
      .defaulted("selectedOptions", out.selected_options)
      .defaulted("customText", out.custom_text)
      .read(n);
}

void write_value(json::Writer& w, const QuestionReply& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("requestId", v.request_id);
  w.field("questionHash", v.question_hash);
  w.field("answers", v.answers);
  if (!v.selected_options.empty()) w.field("selectedOptions", v.selected_options);
  if (!v.custom_text.empty()) w.field("customText", v.custom_text);
  w.end_object();
}

// ------------------------------------------------------ limits and answers

namespace {

// All limits count bytes of the UTF-8 text, not characters. A three-byte character uses three of
// the 80 bytes allowed for an id.
constexpr std::size_t kMinQuestions = 1;
constexpr std::size_t kMaxQuestions = 3;
constexpr std::size_t kMaxIdBytes = 80;
constexpr std::size_t kMaxHeaderBytes = 120;
constexpr std::size_t kMaxQuestionBytes = 2000;
constexpr std::size_t kMaxOptions = 8;
constexpr std::size_t kMaxLabelBytes = 200;
constexpr std::size_t kMaxDescriptionBytes = 600;
constexpr std::size_t kMaxValueBytes = 200;
constexpr std::size_t kMaxPlaceholderBytes = 200;
constexpr std::size_t kMaxAnswerBytes = 2000;
constexpr std::size_t kMaxSelectedKeys = 8;
constexpr std::size_t kMaxKeyBytes = 200;
constexpr std::size_t kMaxCustomTextBytes = 2000;

// No control character (general category Cc) except TAB and LF. A byte
// sequence that is not UTF-8 is not clean either.
bool is_clean(std::string_view s) {
  // TAB (0x09) and LF (0x0A) pass. CR (0x0D) is also in category Cc and is not listed, so text
  // with CRLF line ends is rejected.
  return unicode::all_scalars(
      s, [](char32_t c) { return c == 0x09 || c == 0x0A || u_charType(static_cast<UChar32>(c)) != U_CONTROL_CHAR; });
}

// The size test runs first, so oversized text is rejected without scanning it.
bool bounded_nonblank_clean(std::string_view s, std::size_t max_bytes) {
  return s.size() <= max_bytes && unicode::is_nonblank(s) && is_clean(s);
}

bool bounded_clean(std::string_view s, std::size_t max_bytes) { return s.size() <= max_bytes && is_clean(s); }

// Only ASCII letters, digits, '_' and '-' pass. Every byte of a multi-byte UTF-8 sequence falls
// outside these ranges, so any non-ASCII id fails. An empty id passes this loop but is refused by
// the nonblank check run before it.
bool id_bytes_ok(std::string_view id) {
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The option sets hold string_views into q's own strings, so they stay valid only for this call.
bool valid_question(const UserQuestion& q) {
  if (!bounded_nonblank_clean(q.id, kMaxIdBytes) || !id_bytes_ok(q.id)) return false;
  if (!bounded_nonblank_clean(q.header, kMaxHeaderBytes)) return false;
  if (!bounded_nonblank_clean(q.question, kMaxQuestionBytes)) return false;
  // Zero options is allowed; only the upper bound of 8 is enforced.
  if (q.options.size() > kMaxOptions) return false;
  std::set<std::string_view> labels;
  std::set<std::string_view> keys;
  for (const QuestionOption& o : q.options) {
    if (!bounded_nonblank_clean(o.label, kMaxLabelBytes)) return false;
    if (!bounded_clean(o.description, kMaxDescriptionBytes)) return false;
    if (o.value && !bounded_nonblank_clean(*o.value, kMaxValueBytes)) return false;
    // Labels are compared after trimming, so " Yes" and "Yes" count as duplicates.
    std::string_view trimmed_label = unicode::trim(o.label);
    if (!labels.insert(trimmed_label).second) return false;
    // An option's key is its value when present, else its trimmed label. So an option with value
    // "Yes" collides with another option that has label "Yes" and no value.
    if (!keys.insert(o.value ? std::string_view(*o.value) : trimmed_label).second) return false;
  }
  if (q.custom_input) {
    if (const auto* config = std::get_if<CustomInputConfig>(&q.custom_input->value)) {
      // A placeholder only needs to be bounded and clean; an empty placeholder passes.
      if (config->placeholder && !bounded_clean(*config->placeholder, kMaxPlaceholderBytes)) return false;
    }
  }
  return true;
}

// Custom text is refused only when customInput is exactly false. Absence, true, and a config
// object all allow it.
bool allows_custom_text(const UserQuestion& q) {
  if (!q.custom_input) return true;
  const bool* b = std::get_if<bool>(&q.custom_input->value);
  return !b || *b;
}

// The key a rich answer uses for an option: its value, else its label as
// received (untrimmed).
bool is_option_key(const UserQuestion& q, std::string_view key) {
  for (const QuestionOption& o : q.options) {
    if ((o.value ? std::string_view(*o.value) : std::string_view(o.label)) == key) return true;
  }
  return false;
}

// A linear scan is enough because valid_questions caps a list at three questions.
bool is_question_id(const std::vector<UserQuestion>& questions, std::string_view id) {
  for (const UserQuestion& q : questions)
    if (q.id == id) return true;
  return false;
}

}  // namespace

// Ids are compared byte for byte, so "A" and "a" are distinct ids.
bool valid_questions(const std::vector<UserQuestion>& questions) {
  if (questions.size() < kMinQuestions || questions.size() > kMaxQuestions) return false;
  std::set<std::string_view> ids;
  for (const UserQuestion& q : questions) {
    if (!valid_question(q)) return false;
    if (!ids.insert(q.id).second) return false;
  }
  return true;
}

// Requires exactly one answer per question. Equal counts plus a lookup for every unique id mean
// the answers map can hold no extra keys. Each answer is trimmed, then the trimmed text is checked
// (nonblank, at most 2000 bytes, clean) and stored under the question's id.
std::optional<std::map<std::string, std::string>> normalize_answers(const std::vector<UserQuestion>& questions,
                                                                    const std::map<std::string, std::string>& answers) {
  if (!valid_questions(questions)) return std::nullopt;
  if (answers.size() != questions.size()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const UserQuestion& q : questions) {
    auto it = answers.find(q.id);
    if (it == answers.end()) return std::nullopt;
    std::string_view answer = unicode::trim(it->second);
    if (!bounded_nonblank_clean(answer, kMaxAnswerBytes)) return std::nullopt;
    out.emplace(q.id, std::string(answer));
  }
  return out;
}

// Unlike normalize_answers, answering is optional here. A question with neither selected keys nor
// custom text is left out, so an empty result map is a valid outcome.
std::optional<std::map<std::string, NormalizedQuestionAnswer>> normalize_rich_answers(
    const std::vector<UserQuestion>& questions, const std::map<std::string, std::vector<std::string>>& selected_options,
    const std::map<std::string, std::string>& custom_text) {
  if (!valid_questions(questions)) return std::nullopt;
  // Both maps are first checked to be no larger than the question list and to be keyed only by
  // known question ids, before any per-question work.
  if (selected_options.size() > questions.size() || custom_text.size() > questions.size()) return std::nullopt;
  for (const auto& [id, keys] : selected_options)
    if (!is_question_id(questions, id)) return std::nullopt;
  for (const auto& [id, text] : custom_text)
    if (!is_question_id(questions, id)) return std::nullopt;

  std::map<std::string, NormalizedQuestionAnswer> out;
  for (const UserQuestion& q : questions) {
    NormalizedQuestionAnswer answer;
    if (auto it = selected_options.find(q.id); it != selected_options.end()) answer.selected_options = it->second;
    // Custom text is trimmed before its checks, and an empty trimmed text still sets the optional,
    // so it counts as an answer.
    if (auto it = custom_text.find(q.id); it != custom_text.end())
      answer.custom_text = std::string(unicode::trim(it->second));

    const auto& keys = answer.selected_options;
    if (keys.size() > kMaxSelectedKeys) return std::nullopt;
    // More than one key needs multiSelect to be exactly true. For example, two keys on a question
    // whose multiSelect is absent or false yield std::nullopt.
    if (keys.size() > 1 && q.multi_select != true) return std::nullopt;
    std::set<std::string_view> seen;
    for (const std::string& key : keys) {
      if (!bounded_nonblank_clean(key, kMaxKeyBytes)) return std::nullopt;
      // seen points into answer.selected_options, which is moved into out only after this loop
      // ends.
      if (!seen.insert(key).second) return std::nullopt;
      // Keys are matched against option values, or else the label as received, so a key must match
      // the untrimmed label text.
      if (!is_option_key(q, key)) return std::nullopt;
    }
    if (answer.custom_text) {
      if (!bounded_clean(*answer.custom_text, kMaxCustomTextBytes)) return std::nullopt;
      if (!allows_custom_text(q)) return std::nullopt;
    }
    // The answer is stored only if it has at least one key or custom text set.
    if (!keys.empty() || answer.custom_text) out.emplace(q.id, std::move(answer));
  }
  return out;
}

}  // namespace zark::questions
