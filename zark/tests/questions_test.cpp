/*
 * Tests the question records against the zark::json reader and writer, plus the checks in
 * valid_questions, normalize_answers and normalize_rich_answers. expect_rewrite reads a text,
 * compares the output with a canonical form, then reads that form back and compares records.
 * expect_round_trip starts from a built record and requires stable output bytes. Output member
 * order is fixed whatever the input order, and absent optional members are left out. The question
 * list bytes are pinned exactly, because a hash is taken over them.
 */
#include "zark/questions.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zj = zark::json;
namespace zq = zark::questions;

namespace {

using record_test::read_error;

template <class T>
std::string write(const T& v) {
  auto text = zj::to_text(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("<invalid>");
}

template <class T>
void expect_rewrite(std::string_view in, std::string_view out) {
  SCOPED_TRACE(std::string(in));
  auto r = zj::read_text<T>(in);
  ASSERT_TRUE(r.has_value()) << r.error().description;
  EXPECT_EQ(write(*r), out);
  auto again = zj::read_text<T>(out);
  ASSERT_TRUE(again.has_value()) << again.error().description;
  EXPECT_EQ(*again, *r);
}

template <class T>
void expect_round_trip(const T& v) {
  std::string text = write(v);
  auto r = zj::read_text<T>(text);
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().description;
  EXPECT_EQ(*r, v) << text;
  EXPECT_EQ(write(*r), text);
}

std::string list_text(const std::vector<zq::UserQuestion>& qs) {
  // Writes the list on its own through write_question_list, the same bytes that appear inside the
  // questions member of a request.
  std::string out;
  zj::Writer w(out);
  zq::write_question_list(w, qs);
  EXPECT_TRUE(w.ok());
  return out;
}

// The header and question text are fixed and valid. Options start empty, and multi_select and
// custom_input stay unset, which the "one question" limit case accepts as valid.
zq::UserQuestion question(std::string id) { return zq::UserQuestion{std::move(id), "Header", "Question?", {}, {}, {}}; }

// The description is empty. A value left as nullopt is omitted when written, as option "B" in the
// golden bytes shows.
zq::QuestionOption option(std::string label, std::optional<std::string> value = std::nullopt) {
  return zq::QuestionOption{std::move(label), "", std::move(value)};
}

// q1 carries a quote, a tab, a 0x01 byte and non-ASCII text to exercise escaping, and q1, q2 and
// q3 set multiSelect to false, unset and true. The three use each customInput form: a config with
// a placeholder, the boolean true, and a config without a placeholder.
std::vector<zq::UserQuestion> sample_questions() {
  zq::UserQuestion q1{"q1", "Pick \"one\"", "Which?\t\x01\xC3\xA9", {}, false, {}};
  q1.options = {zq::QuestionOption{"A", "", "a"}, zq::QuestionOption{"B", "d/e", std::nullopt}};
  q1.custom_input = zq::CustomInput{zq::CustomInputConfig{"type\xE2\x80\xA6"}};
  zq::UserQuestion q2{"q2", "H", "Q", {}, std::nullopt, zq::CustomInput{true}};
  zq::UserQuestion q3{"q3", "H", "Q", {}, true, zq::CustomInput{zq::CustomInputConfig{}}};
  return {q1, q2, q3};
}

}  // namespace

// ------------------------------------------------------------------ records

TEST(QuestionList, GoldenBytesMatchTheRequestMember) {
  // The question hash is taken over these bytes; they must not drift.
  const std::string golden =
      "[{\"id\":\"q1\",\"header\":\"Pick \\\"one\\\"\",\"question\":\"Which?\\t\\u0001\xC3\xA9\","
      "\"options\":[{\"label\":\"A\",\"description\":\"\",\"value\":\"a\"},{\"label\":\"B\",\"description\":\"d/e\"}],"
      "\"multiSelect\":false,\"customInput\":{\"placeholder\":\"type\xE2\x80\xA6\"}},"
      "{\"id\":\"q2\",\"header\":\"H\",\"question\":\"Q\",\"options\":[],\"customInput\":true},"
      "{\"id\":\"q3\",\"header\":\"H\",\"question\":\"Q\",\"options\":[],\"multiSelect\":true,\"customInput\":{}}]";
  // In these bytes an unset multiSelect is omitted, and a config without a placeholder is written
  // as {}.
  EXPECT_EQ(list_text(sample_questions()), golden);

  zq::QuestionRequested req{"r1", "qh", sample_questions(), "2025-01-01T00:00:00Z", "ask"};
  // The request embeds exactly the list bytes as its questions member, between
  // requestId/questionHash and expiresAt/text.
  EXPECT_EQ(write(req), R"({"requestId":"r1","questionHash":"qh","questions":)" + golden +
                            R"(,"expiresAt":"2025-01-01T00:00:00Z","text":"ask"})");
  auto back = zj::read_text<std::vector<zq::UserQuestion>>(golden);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample_questions());
}

TEST(QuestionRecords, ReadDefaultsAndOptionalStates) {
  // Null for multiSelect or customInput reads as unset, while false is kept and written. A null
  // placeholder reads as a config without one. QuestionRequested and QuestionStatus skip the
  // unknown key "extra", whereas UserQuestion refuses unknown keys.
  expect_rewrite<zq::UserQuestion>(R"({"question":"Q","header":"H","id":"q"})",
                                   R"({"id":"q","header":"H","question":"Q","options":[]})");
  expect_rewrite<zq::UserQuestion>(R"({"id":"q","header":"H","question":"Q","multiSelect":null,"customInput":null})",
                                   R"({"id":"q","header":"H","question":"Q","options":[]})");
  expect_rewrite<zq::UserQuestion>(R"({"id":"q","header":"H","question":"Q","multiSelect":false,"customInput":false})",
                                   R"({"id":"q","header":"H","question":"Q","options":[],"multiSelect":false,"customInput":false})");
  expect_rewrite<zq::UserQuestion>(R"({"id":"q","header":"H","question":"Q","customInput":{"placeholder":null}})",
                                   R"({"id":"q","header":"H","question":"Q","options":[],"customInput":{}})");
  expect_rewrite<zq::UserQuestion>(
      R"({"id":"q","header":"H","question":"Q","options":[{"value":null,"description":"","label":"L"}]})",
      R"({"id":"q","header":"H","question":"Q","options":[{"label":"L","description":""}]})");
  expect_rewrite<zq::QuestionRequested>(
      R"({"text":"","expiresAt":"e","questions":[],"questionHash":"h","requestId":"r","extra":{"a":[]}})",
      R"({"requestId":"r","questionHash":"h","questions":[],"expiresAt":"e","text":""})");
  expect_rewrite<zq::QuestionStatus>(
      R"({"text":"","messageId":"","status":"interrupted","questionHash":"h","requestId":"r","extra":1})",
      R"({"requestId":"r","questionHash":"h","status":"interrupted","messageId":"","text":""})");
}

TEST(QuestionRecords, RefuseUnknownKeysWrongTypesAndMissingMembers) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {R"({"id":"q","header":"H","question":"Q","isSecret":true})", "unknown field `isSecret`"},
      {R"({"id":"q","header":"H","question":"Q","options":null})", "invalid type: null"},
      {R"({"id":"q","header":"H","question":"Q","customInput":"yes"})", "untagged enum CustomInput"},
      {R"({"id":"q","header":"H","question":"Q","customInput":1})", "untagged enum CustomInput"},
      {R"({"id":"q","header":"H","question":"Q","customInput":{"placeholder":"p","x":1}})", "untagged enum CustomInput"},
      {R"({"id":"q","header":"H","question":"Q","customInput":{"placeholder":5}})", "untagged enum CustomInput"},
      {R"({"id":"q","header":"H","question":"Q","multiSelect":"true"})", "invalid type"},
      {R"({"id":"q","header":"H","question":"Q","options":[{"label":"L"}]})", "missing field `description`"},
      {R"({"id":"q","header":"H","question":"Q","options":[{"label":"L","description":"","x":1}]})", "unknown field `x`"},
      {R"({"id":"q","id":"r","header":"H","question":"Q"})", "duplicate field `id`"},
      {R"({"header":"H","question":"Q"})", "missing field `id`"},
  };
  // Only a substring is matched, so the location suffix does not matter. Any customInput that is
  // neither a boolean nor an object holding just a string placeholder gives the "untagged enum
  // CustomInput" message.
  for (const auto& c : cases) {
    std::string e = read_error<zq::UserQuestion>(c.in);
    EXPECT_NE(e.find(c.error), std::string::npos) << c.in << " -> " << e;
  }
  EXPECT_NE(read_error<zq::QuestionRequested>(R"({"requestId":"r","questionHash":"h","questions":[],"expiresAt":"e"})")
                .find("missing field `text`"),
            std::string::npos);
  EXPECT_NE(read_error<zq::QuestionStatus>(R"({"requestId":"r","questionHash":"h","status":"s","text":""})")
                .find("missing field `messageId`"),
            std::string::npos);
  // A bad question inside a request makes the request unreadable.
  EXPECT_NE(read_error<zq::QuestionRequested>(
                R"({"requestId":"r","questionHash":"h","questions":[{"id":"q","header":"H","question":"Q","x":1}],"expiresAt":"e","text":""})")
                .find("unknown field `x`"),
            std::string::npos);
}

TEST(QuestionReply, MapsDefaultEmptyAndAreWrittenSorted) {
  // With no maps in the input, only answers appears in the output, as {}. In the second case the
  // repeated "q2" keeps its last value, and keys sort bytewise with "Q" before "q1". A selection
  // list keeps its own order, "2" before "1".
  expect_rewrite<zq::QuestionReply>(R"({"questionHash":"h","requestId":"r","turnId":"u","threadId":"t"})",
                                    R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","answers":{}})");
  expect_rewrite<zq::QuestionReply>(
      R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","customText":{"b":"x","a":"y"},)"
      R"("selectedOptions":{"z":["2","1"],"a":[]},"answers":{"q2":"first","q1":"one","q2":"second","Q":"cap"}})",
      R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","answers":{"Q":"cap","q1":"one","q2":"second"},)"
      R"("selectedOptions":{"a":[],"z":["2","1"]},"customText":{"a":"y","b":"x"}})");
  // Refused: a null map, a selection that is not a list, an answer that is not a string, an
  // unknown key, and a missing questionHash.
  for (std::string_view bad : {
           R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","answers":null})",
           R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","selectedOptions":null})",
           R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","customText":null})",
           R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","selectedOptions":{"q":"a"}})",
           R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","answers":{"q":1}})",
           R"({"threadId":"t","turnId":"u","requestId":"r","questionHash":"h","extra":1})",
           R"({"threadId":"t","turnId":"u","requestId":"r"})",
       }) {
    EXPECT_FALSE(zj::read_text<zq::QuestionReply>(bad).has_value()) << bad;
  }
}

TEST(QuestionRecords, RoundTripBuiltRecords) {
  for (const auto& q : sample_questions()) expect_round_trip(q);
  expect_round_trip(zq::QuestionOption{"L\"", "D\n", "v"});
  expect_round_trip(zq::CustomInput{false});
  expect_round_trip(zq::CustomInput{zq::CustomInputConfig{""}});
  expect_round_trip(zq::CustomInputConfig{});
  expect_round_trip(zq::QuestionRequested{"r", "h", sample_questions(), "e", "t"});
  expect_round_trip(zq::QuestionStatus{"r", "h", "answered", "m", "the answer"});
  expect_round_trip(zq::QuestionReply{"t", "u", "r", "h", {{"q1", "a"}}, {{"q2", {"x", "y"}}}, {{"q3", " c "}}});
  zq::QuestionRequested kept{"r", "h", sample_questions(), "e", "t"};
  // The copy is deep: changing an option label in kept leaves copy equal to the sample.
  zq::QuestionRequested copy = kept;
  kept.questions[0].options[0].label = "changed";
  EXPECT_NE(copy, kept);
  EXPECT_EQ(copy.questions, sample_questions());
}

// ------------------------------------------------------------------ limits

TEST(ValidQuestions, LimitsAtTheirBoundaries) {
  using Qs = std::vector<zq::UserQuestion>;
  // Limits count bytes, not characters: 60 of these two-byte characters make 120 bytes and are
  // accepted, 61 make 122 and are refused.
  const std::string e2 = "\xC3\xA9";  // two bytes
  auto rep = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Builds a one-question list from question("q"), changed by f.
  auto with = [](std::function<void(zq::UserQuestion&)> f) {
    zq::UserQuestion q = question("q");
    f(q);
    return Qs{q};
  };
  auto options = [](std::size_t n) {
    std::vector<zq::QuestionOption> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(option("o" + std::to_string(i)));
    return out;
  };
  // Rules pinned by the table. One to three questions. Ids of 1 to 80 bytes from letters, digits,
  // underscore and hyphen, unique by exact case. Header 1 to 120 bytes and not blank. Question
  // text up to 2000 bytes. At most eight options. Labels 1 to 200 bytes, unique after trimming.
  // Values 1 to 200 bytes, unique and not equal to another option's trimmed label, though a value
  // may equal its own label. Descriptions may be empty or blank up to 600 bytes, placeholders up
  // to 200. Inner LF and TAB pass; CR, DEL, NUL and the named C1 characters fail.
  struct Case {
    std::string name;
    Qs questions;
    bool valid;
  } cases[] = {
      {"no questions", {}, false},
      {"one question", {question("a")}, true},
      {"three questions", {question("a"), question("b"), question("c")}, true},
      {"four questions", {question("a"), question("b"), question("c"), question("d")}, false},
      {"id 80 bytes", {question(rep("a", 80))}, true},
      {"id 81 bytes", {question(rep("a", 81))}, false},
      {"id empty", {question("")}, false},
      {"id every allowed byte", {question("AZaz09_-")}, true},
      {"id with dot", {question("a.b")}, false},
      {"id with space", {question("a b")}, false},
      {"id non-ASCII", {question("a" + e2)}, false},
      {"ids differ in case", {question("Ab"), question("ab")}, true},
      {"ids equal", {question("ab"), question("c"), question("ab")}, false},
      {"header 120 bytes", with([&](auto& q) { q.header = rep("h", 120); }), true},
      {"header 121 bytes", with([&](auto& q) { q.header = rep("h", 121); }), false},
      {"header 60 two-byte chars", with([&](auto& q) { q.header = rep(e2, 60); }), true},
      {"header 61 two-byte chars", with([&](auto& q) { q.header = rep(e2, 61); }), false},
      {"header inner LF and TAB", with([](auto& q) { q.header = "a\nb\tc"; }), true},
      {"header trailing CR", with([](auto& q) { q.header = "abc\r"; }), false},
      {"header DEL", with([](auto& q) { q.header = "a\x7F"; }), false},
      {"header U+0085 at end", with([](auto& q) { q.header = "abc\xC2\x85"; }), false},
      {"header U+009F", with([](auto& q) { q.header = "a\xC2\x9F"; }), false},
      {"header NUL", with([](auto& q) { q.header = std::string("a\0b", 3); }), false},
      {"header no-break space", with([](auto& q) { q.header = "a\xC2\xA0" "b"; }), true},
      {"header spaces only", with([](auto& q) { q.header = "   "; }), false},
      {"header empty", with([](auto& q) { q.header = ""; }), false},
      {"question 2000 bytes", with([&](auto& q) { q.question = rep("x", 2000); }), true},
      {"question 2001 bytes", with([&](auto& q) { q.question = rep("x", 2001); }), false},
      {"question blank", with([](auto& q) { q.question = "\t\n "; }), false},
      {"eight options", with([&](auto& q) { q.options = options(8); }), true},
      {"nine options", with([&](auto& q) { q.options = options(9); }), false},
      {"labels equal after trim", with([](auto& q) { q.options = {option(" A"), option("A ")}; }), false},
      {"labels differ in case", with([](auto& q) { q.options = {option("a"), option("A")}; }), true},
      {"labels equal, values differ", with([](auto& q) { q.options = {option("A", "1"), option("A", "2")}; }), false},
      {"label 200 bytes", with([&](auto& q) { q.options = {option(rep("l", 200))}; }), true},
      {"label 201 bytes", with([&](auto& q) { q.options = {option(rep("l", 201))}; }), false},
      {"label blank", with([](auto& q) { q.options = {option("  ")}; }), false},
      {"label with CR", with([](auto& q) { q.options = {option("a\rb")}; }), false},
      {"description empty and blank",
       with([](auto& q) { q.options = {zq::QuestionOption{"a", "", {}}, zq::QuestionOption{"b", "  ", {}}}; }), true},
      {"description 600 bytes", with([&](auto& q) { q.options = {zq::QuestionOption{"a", rep("d", 600), {}}}; }), true},
      {"description 601 bytes", with([&](auto& q) { q.options = {zq::QuestionOption{"a", rep("d", 601), {}}}; }), false},
      {"description DEL", with([](auto& q) { q.options = {zq::QuestionOption{"a", "d\x7F", {}}}; }), false},
      {"values equal", with([](auto& q) { q.options = {option("A", "v"), option("B", "v")}; }), false},
      {"value equals other trimmed label", with([](auto& q) { q.options = {option("A", "x"), option(" x ")}; }), false},
      {"value equals own label", with([](auto& q) { q.options = {option("x", "x")}; }), true},
      {"value spaces only", with([](auto& q) { q.options = {option("A", "  ")}; }), false},
      {"value empty", with([](auto& q) { q.options = {option("A", "")}; }), false},
      {"value 200 bytes", with([&](auto& q) { q.options = {option("A", rep("v", 200))}; }), true},
      {"value 201 bytes", with([&](auto& q) { q.options = {option("A", rep("v", 201))}; }), false},
      {"value U+0085", with([](auto& q) { q.options = {option("A", "v\xC2\x85")}; }), false},
      {"placeholder empty", with([](auto& q) { q.custom_input = zq::CustomInput{zq::CustomInputConfig{""}}; }), true},
      {"placeholder blank", with([](auto& q) { q.custom_input = zq::CustomInput{zq::CustomInputConfig{"  "}}; }), true},
      {"placeholder 200 bytes",
       with([&](auto& q) { q.custom_input = zq::CustomInput{zq::CustomInputConfig{rep("p", 200)}}; }), true},
      {"placeholder 201 bytes",
       with([&](auto& q) { q.custom_input = zq::CustomInput{zq::CustomInputConfig{rep("p", 201)}}; }), false},
      {"placeholder CR", with([](auto& q) { q.custom_input = zq::CustomInput{zq::CustomInputConfig{"p\r"}}; }), false},
      {"multiSelect and boolean customInput not examined",
       with([](auto& q) {
         // multi_select and a boolean custom_input are not examined by the check, so any setting
         // of them passes.
         q.multi_select = true;
         q.custom_input = zq::CustomInput{false};
       }),
       true},
  };
  // valid_questions gives only a yes or no, so each case fails under its own name.
  for (const auto& c : cases) EXPECT_EQ(zq::valid_questions(c.questions), c.valid) << c.name;
}

// Answer keys must be exactly the question ids, one per question, with case counted. Each answer
// is trimmed at both ends of space, CR, LF, VT, FF and U+0085, then must be non-empty, at most
// 2000 bytes, and free of CR, DEL and U+0085 inside; tab and LF inside are kept. Trimming comes
// before measuring, so 2000 bytes wrapped in spaces pass.
TEST(NormalizeAnswers, TrimsThenMeasuresAndCleanTests) {
  using Answers = std::map<std::string, std::string>;
  const std::vector<zq::UserQuestion> qs = {question("q1"), question("q2")};
  const std::string x2000(2000, 'x');
  struct Case {
    std::string name;
    Answers answers;
    std::optional<Answers> want;
  } cases[] = {
      {"one each", {{"q1", "a"}, {"q2", "b"}}, Answers{{"q1", "a"}, {"q2", "b"}}},
      {"one extra key", {{"q1", "a"}, {"q2", "b"}, {"q3", "c"}}, std::nullopt},
      {"one missing", {{"q1", "a"}}, std::nullopt},
      {"wrong key, right count", {{"q1", "a"}, {"Q2", "b"}}, std::nullopt},
      {"spaces, word, CR, LF", {{"q1", "  word\r\n"}, {"q2", "b"}}, Answers{{"q1", "word"}, {"q2", "b"}}},
      {"U+0085 and VT at the ends", {{"q1", "\xC2\x85\vword\f\xC2\x85"}, {"q2", "b"}}, Answers{{"q1", "word"}, {"q2", "b"}}},
      {"CR inside", {{"q1", "two\rwords"}, {"q2", "b"}}, std::nullopt},
      {"U+0085 inside", {{"q1", "a\xC2\x85" "b"}, {"q2", "b"}}, std::nullopt},
      {"DEL inside", {{"q1", "a\x7F" "b"}, {"q2", "b"}}, std::nullopt},
      {"TAB and LF inside", {{"q1", "a\tb\nc"}, {"q2", "b"}}, Answers{{"q1", "a\tb\nc"}, {"q2", "b"}}},
      {"spaces only", {{"q1", "   "}, {"q2", "b"}}, std::nullopt},
      {"empty", {{"q1", ""}, {"q2", "b"}}, std::nullopt},
      {"2000 bytes inside spaces", {{"q1", "  " + x2000 + "  "}, {"q2", "b"}}, Answers{{"q1", x2000}, {"q2", "b"}}},
      {"2001 bytes", {{"q1", x2000 + "x"}, {"q2", "b"}}, std::nullopt},
  };
  // nullopt is the refusal; otherwise the map holds the trimmed answers.
  for (const auto& c : cases) EXPECT_EQ(zq::normalize_answers(qs, c.answers), c.want) << c.name;
  // An empty question list is refused, and so is a list that fails valid_questions ("bad id" holds
  // a space), even when the answer keys match.
  EXPECT_EQ(zq::normalize_answers({}, {}), std::nullopt);
  EXPECT_EQ(zq::normalize_answers({question("bad id")}, {{"bad id", "a"}}), std::nullopt);
}

TEST(NormalizeRichAnswers, KeysCustomTextAndMultiSelect) {
  using Selected = std::map<std::string, std::vector<std::string>>;
  using Custom = std::map<std::string, std::string>;
  using Result = std::map<std::string, zq::NormalizedQuestionAnswer>;
  using A = zq::NormalizedQuestionAnswer;

  // "Alpha" has value "a", so only "a" selects it. " Beta " has no value, so it is selected only
  // by its label spelled exactly, with its spaces.
  zq::UserQuestion pick = question("pick");  // multiSelect none
  pick.options = {option("Alpha", "a"), option(" Beta "), option("Gamma")};
  // Eight options with multi_select true give room for the eight-key bound and for order checks.
  zq::UserQuestion many = question("many");
  many.multi_select = true;
  for (int i = 1; i <= 8; ++i) many.options.push_back(option("o" + std::to_string(i)));
  // With no options, "free" can take only custom text.
  zq::UserQuestion free = question("free");  // no options, customInput none
  const std::vector<zq::UserQuestion> qs = {pick, many, free};

  // Copies the whole list and changes only the first question, pick; many and free stay as they
  // are.
  auto variant = [&](std::function<void(zq::UserQuestion&)> f) {
    auto copy = qs;
    f(copy[0]);
    return copy;
  };
  const auto single_false = variant([](auto& q) { q.multi_select = false; });
  const auto custom_false = variant([](auto& q) { q.custom_input = zq::CustomInput{false}; });
  const auto custom_true = variant([](auto& q) { q.custom_input = zq::CustomInput{true}; });
  const auto custom_config = variant([](auto& q) { q.custom_input = zq::CustomInput{zq::CustomInputConfig{"hint"}}; });
  const std::string x2000(2000, 'x');
  // Nine keys, one past the bound of eight; o1 also appears twice.
  const std::vector<std::string> nine = {"o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8", "o1"};

  struct Case {
    std::string name;
    std::vector<zq::UserQuestion> questions;
    Selected selected;
    Custom custom;
    std::optional<Result> want;
  } cases[] = {
      {"both maps empty", qs, {}, {}, Result{}},
      {"option value", qs, {{"pick", {"a"}}}, {}, Result{{"pick", A{{"a"}, {}}}}},
      {"label of an option with value", qs, {{"pick", {"Alpha"}}}, {}, std::nullopt},
      {"untrimmed label", qs, {{"pick", {" Beta "}}}, {}, Result{{"pick", A{{" Beta "}, {}}}}},
      {"trimmed label", qs, {{"pick", {"Beta"}}}, {}, std::nullopt},
      {"two keys, multiSelect none", qs, {{"pick", {"a", "Gamma"}}}, {}, std::nullopt},
      {"two keys, multiSelect false", single_false, {{"pick", {"a", "Gamma"}}}, {}, std::nullopt},
      {"one key, multiSelect false", single_false, {{"pick", {"Gamma"}}}, {}, Result{{"pick", A{{"Gamma"}, {}}}}},
      {"two keys, multiSelect true, order kept", qs, {{"many", {"o2", "o1"}}}, {}, Result{{"many", A{{"o2", "o1"}, {}}}}},
      {"eight keys", qs, {{"many", {"o8", "o7", "o6", "o5", "o4", "o3", "o2", "o1"}}}, {},
       Result{{"many", A{{"o8", "o7", "o6", "o5", "o4", "o3", "o2", "o1"}, {}}}}},
      {"nine keys", qs, {{"many", nine}}, {}, std::nullopt},
      {"same key twice", qs, {{"many", {"o1", "o1"}}}, {}, std::nullopt},
      {"key for a question without options", qs, {{"free", {"x"}}}, {}, std::nullopt},
      {"empty key", qs, {{"pick", {""}}}, {}, std::nullopt},
      {"empty key list, no custom", qs, {{"pick", {}}}, {}, Result{}},
      {"blank custom, customInput none", qs, {}, {{"free", "   "}}, Result{{"free", A{{}, ""}}}},
      {"blank custom, customInput false", custom_false, {}, {{"pick", "   "}}, std::nullopt},
      {"custom, customInput false", custom_false, {}, {{"pick", "text"}}, std::nullopt},
      {"custom, customInput true", custom_true, {}, {{"pick", " text "}}, Result{{"pick", A{{}, "text"}}}},
      {"custom, customInput config", custom_config, {}, {{"pick", "text"}}, Result{{"pick", A{{}, "text"}}}},
      {"keys and custom", qs, {{"pick", {"a"}}}, {{"pick", "more"}}, Result{{"pick", A{{"a"}, "more"}}}},
      {"custom 2000 bytes inside spaces", qs, {}, {{"free", " " + x2000 + "\n"}}, Result{{"free", A{{}, x2000}}}},
      {"custom 2001 bytes", qs, {}, {{"free", x2000 + "x"}}, std::nullopt},
      {"custom CR at the ends", qs, {}, {{"free", "\r hi \r"}}, Result{{"free", A{{}, "hi"}}}},
      {"custom CR inside", qs, {}, {{"free", "a\rb"}}, std::nullopt},
      {"custom DEL inside", qs, {}, {{"free", "a\x7F" "b"}}, std::nullopt},
      {"custom U+0085 inside", qs, {}, {{"free", "a\xC2\x85" "b"}}, std::nullopt},
      {"selected key not a question", qs, {{"other", {"a"}}}, {}, std::nullopt},
      {"custom key not a question", qs, {}, {{"Free", "x"}}, std::nullopt},
      {"unknown id beside good answers", qs, {{"pick", {"a"}}}, {{"free", "x"}, {"zzz", "y"}}, std::nullopt},
      {"every question answered", qs, {{"pick", {"Gamma"}}, {"many", {"o3"}}}, {{"free", "f"}},
       Result{{"free", A{{}, "f"}}, {"many", A{{"o3"}, {}}}, {"pick", A{{"Gamma"}, {}}}}},
      {"invalid question set", {question("bad id")}, {}, {}, std::nullopt},
  };
  // The result maps each answered question id to its keys and its custom text, as in A{{"a"},
  // "more"}.
  for (const auto& c : cases) EXPECT_EQ(zq::normalize_rich_answers(c.questions, c.selected, c.custom), c.want) << c.name;

  // A key at the byte bound is accepted when it names an option; one over it
  // cannot name one, since option keys share the bound.
  zq::UserQuestion wide = question("w");
  // 200 bytes is also the bound on an option value, so a 201-byte key cannot match any option in a
  // valid list.
  wide.options = {option("L", std::string(200, 'k'))};
  EXPECT_TRUE(zq::normalize_rich_answers({wide}, {{"w", {std::string(200, 'k')}}}, {}).has_value());
  EXPECT_FALSE(zq::normalize_rich_answers({wide}, {{"w", {std::string(201, 'k')}}}, {}).has_value());
}
