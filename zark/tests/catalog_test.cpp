/*
 * Tests the message layer from end to end. Catalogue sample payloads are built by type name,
 * wrapped into length-prefixed frames by the encode functions, and read back through
 * parse_json_body, which must return an equal header and payload. The parser tests feed hand-built
 * envelopes and check which refusal wins when several apply: JSON shape first, then protocol,
 * version, command type and payload, each reported as a non-retryable Validation error with a
 * fixed code and message. Events that fail to read become an Unsupported variant that carries only
 * their type, and responses keep their payload text unread. The encoder tests check that only kind
 * and type are overwritten, that error replies get a new header, and that too-large frames and
 * failed serialization are reported.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog_samples.hpp"
#include "zark/commands.hpp"
#include "zark/events.hpp"
#include "zark/ids.hpp"
#include "zark/responses.hpp"

namespace zc = zark::commands;
namespace ze = zark::events;
namespace zi = zark::ids;
namespace zj = zark::json;
using zark::EnvelopeHeader;
using zark::MessageKind;
using zark::ZarkError;

namespace {

// The body of a frame, after checking its length prefix.
std::string body_of(const std::vector<std::uint8_t>& frame) {
  // The length prefix takes 4 bytes, so a frame must be at least that long, and the prefix must
  // state exactly the bytes after it: a 10-byte frame states 6.
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(zark::framing::decode_length(frame.data()), frame.size() - 4);
  // The bytes after the prefix, as text, are the envelope body that parse_json_body takes.
  return std::string(frame.begin() + 4, frame.end());
}

// A header that differs from what the encoders must write in kind and type,
// with every optional member set, and an older version that must survive.
EnvelopeHeader full_header() {
  EnvelopeHeader h;
  // The encoders keep the header's own version and do not write their own; the round trips compare
  // this "1.0" back, while error replies get "1.1".
  h.version = "1.0";
  h.message_id = "0190a5c2-7d1e-7c4b-8a55-0b1f2e3d4c5b";
  h.kind = MessageKind::Event;
  h.type = "x";
  // The timestamp must come back as the same text after a round trip, fraction included.
  h.timestamp = "2026-01-01T00:00:00.5Z";
  h.session_id = "s1";
  h.device_id = "d1";
  h.thread_id = "th1";
  h.turn_id = "tu1";
  // This is the largest 64-bit unsigned value, so the round trip shows the sequence is written as
  // an exact integer and read back without loss.
  h.sequence = 18446744073709551615ull;
  h.causation_id = "c1";
  // The correlation id is set but empty, so the round trip must keep a present, empty optional
  // apart from an absent one.
  h.correlation_id = "";
  h.idempotency_key = "i1";
  h.policy_version = "p1";
  return h;
}

// An envelope around a payload text, written by hand so that any payload
// (even one no record writes) can be sent.
std::string envelope(std::string_view kind, std::string_view type, std::string_view payload,
                     std::string_view protocol = "zark", std::string_view version = "1.1") {
  // The pieces are joined with no escaping, so callers can place raw text in any slot: an unquoted
  // or malformed payload, an empty protocol, a kind the parser refuses, or a type holding a JSON
  // escape. messageId, timestamp and sessionId are fixed, and no optional header member is
  // written.
  std::string s = R"({"protocol":")" + std::string(protocol) + R"(","version":")" + std::string(version) +
                  R"(","messageId":"m1","kind":")" + std::string(kind) + R"(","type":")" + std::string(type) +
                  R"(","timestamp":"t","sessionId":"s1","payload":)" + std::string(payload) + "}";
  return s;
}

// The caller expects the body to fail. On an unexpected success the failure is recorded and a
// default error is returned, so the checks that follow fail too instead of reading an error that
// is not there.
ZarkError parse_error(std::string_view body) {
  auto r = zi::parse_json_body(body);
  EXPECT_FALSE(r) << body;
  return r ? ZarkError{} : r.error();
}

// Every parser refusal in these tests has this shape: Validation category, not retryable, and no
// diagnostic id or details attached.
void expect_validation_error(const ZarkError& e, std::string_view code) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.category, zark::ErrorCategory::Validation);
  EXPECT_FALSE(e.retryable);
  EXPECT_FALSE(e.local_diagnostic_id);
  EXPECT_FALSE(e.details);
}

// Used to show that the parser's payload message is the record reader's own description, word for
// word, behind a fixed prefix. Only the two types the cases use are handled.
std::string reader_description(std::string_view type, std::string_view text) {
  // The description the record's own reader gives, for comparison.
  if (type == "thread.read") return zj::read_text<zc::ThreadRead>(text).error().description;
  if (type == "turn.steer") return zj::read_text<zc::TurnSteer>(text).error().description;
  // Any other type gives "?", which no real description matches, so an unhandled type shows up as
  // a failure.
  return "?";
}

// These seven command types accept an empty or null payload; the test further down checks every
// sample type against this set.
const std::set<std::string_view> kDefaultTypes = {"health.check", "thread.create", "thread.list", "thread.search",
                                                  "turn.resume",  "session.open",  "session.close"};

}  // namespace

// ----------------------------------------------------------------- round trips

TEST(CommandCatalogue, EveryTypeRoundTripsThroughTheEncoderAndParser) {
  // The sample table must list the 31 commands in the CommandPayload variant's order, because the
  // loop checks each sample's variant index against its position.
  ASSERT_EQ(std::size(zark::samples::kCommands), 31u);
  const EnvelopeHeader header = full_header();
  for (std::size_t i = 0; i < std::size(zark::samples::kCommands); ++i) {
    const auto& sample = zark::samples::kCommands[i];
    SCOPED_TRACE(std::string(sample.type));
    auto payload = zc::CommandPayload::from_type(sample.type, sample.payload);
    // A failure here means a sample's payload no longer reads under its own type.
    ASSERT_TRUE(payload) << payload.error().safe_message;
    // Position i in the samples must be alternative i of the variant, so adding a command means
    // keeping the two lists in the same order.
    EXPECT_EQ(payload->value.index(), i);
    EXPECT_EQ(payload->type_name(), sample.type);
    // The sample text must already be in the writer's canonical form (key order, omitted
    // defaults), because writing it back must give the same bytes.
    EXPECT_EQ(zj::to_text(*payload).value_or("<invalid>"), sample.payload);

    auto frame = zi::encode_command(header, *payload);
    ASSERT_TRUE(frame);
    // body_of also checks the length prefix, so every encoded frame has its prefix checked here.
    const std::string body = body_of(*frame);
    auto parsed = zi::parse_json_body(body);
    ASSERT_TRUE(parsed) << parsed.error().safe_message;
    const auto* command = std::get_if<zi::ParsedMessage::Command>(&parsed->value);
    ASSERT_NE(command, nullptr);
    // Only kind and type are expected to change, so every other header member, including the "1.0"
    // version and the largest sequence, must come through encoding and parsing intact.
    EnvelopeHeader expected = header;
    expected.kind = MessageKind::Command;
    expected.type = std::string(sample.type);
    EXPECT_EQ(command->header, expected);
    EXPECT_EQ(command->payload, *payload);

    // Writing what was read gives the same bytes again.
    auto again = zi::encode_command(command->header, command->payload);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *frame);
  }
}

TEST(EventCatalogue, EveryTypeRoundTripsThroughTheEncoderAndParser) {
  // There are 22 event samples. Unlike commands, EventPayload::from_type returns a payload and
  // never an error, because a failed read becomes Unsupported.
  ASSERT_EQ(std::size(zark::samples::kEvents), 22u);
  const EnvelopeHeader header = full_header();
  for (std::size_t i = 0; i < std::size(zark::samples::kEvents); ++i) {
    const auto& sample = zark::samples::kEvents[i];
    SCOPED_TRACE(std::string(sample.type));
    const auto payload = ze::EventPayload::from_type(sample.type, sample.payload);
    EXPECT_EQ(payload.value.index(), i);
    EXPECT_EQ(payload.type_name(), sample.type);
    // As with commands, each sample text must already be in the writer's canonical form.
    EXPECT_EQ(zj::to_text(payload).value_or("<invalid>"), sample.payload);

    auto frame = zi::encode_event(header, payload);
    ASSERT_TRUE(frame);
    auto parsed = zi::parse_json_body(body_of(*frame));
    ASSERT_TRUE(parsed) << parsed.error().safe_message;
    const auto* event = std::get_if<zi::ParsedMessage::Event>(&parsed->value);
    ASSERT_NE(event, nullptr);
    EnvelopeHeader expected = header;
    expected.kind = MessageKind::Event;
    expected.type = std::string(sample.type);
    EXPECT_EQ(event->header, expected);
    EXPECT_EQ(event->payload, payload);
    // header() must return a reference to the header inside the active variant, not a copy, so the
    // two addresses must be equal.
    EXPECT_EQ(&parsed->header(), &event->header);
  }
}

TEST(EventCatalogue, UnsupportedRoundTripsWithItsTypeOnly) {
  // Unsupported holds only a type name; it is written as an object with one type_name member, and
  // that name becomes the envelope type.
  const ze::EventPayload payload{ze::EventPayload::Unsupported{"x.y"}};
  EXPECT_EQ(payload.type_name(), "x.y");
  EXPECT_EQ(zj::to_text(payload).value_or(""), R"({"type_name":"x.y"})");

  auto frame = zi::encode_event(full_header(), payload);
  ASSERT_TRUE(frame);
  const std::string body = body_of(*frame);
  // Kind and type must appear next to each other in this order, with the type taken from the
  // Unsupported name.
  EXPECT_NE(body.find(R"("kind":"event","type":"x.y")"), std::string::npos);
  auto parsed = zi::parse_json_body(body);
  ASSERT_TRUE(parsed);
  // "x.y" is not a catalogue event type, so parsing gives back Unsupported holding the same name,
  // which compares equal.
  EXPECT_EQ(std::get<zi::ParsedMessage::Event>(parsed->value).payload, payload);

  // A catalogue type whose payload did not read goes out under that type,
  // with the payload as received lost.
  const auto lost = ze::EventPayload::from_type("message.delta", R"({"text":1})");
  auto lost_frame = zi::encode_event(full_header(), lost);
  ASSERT_TRUE(lost_frame);
  EXPECT_NE(body_of(*lost_frame).find(R"("type":"message.delta")"), std::string::npos);
  // Both the envelope type and the written payload come from the stored type name; nothing of the
  // text that was received is left.
  EXPECT_NE(body_of(*lost_frame).find(R"("payload":{"type_name":"message.delta"})"), std::string::npos);
}

// ---------------------------------------------------------------- the parser

TEST(MessageParser, RefusesEnvelopesInOrderOfTheChecks) {
  struct Case {
    std::string body;
    std::string message;  // a message ending in ": " is a prefix
  };
  // The JSON-failure and payload messages have detail appended, so they are checked as prefixes
  // below.
  const std::string bad_json = "envelope is not valid JSON: ";
  const std::string protocol = "protocol must be zark";
  const std::string version = "unsupported protocol version";
  const std::string payload = "payload validation failed: ";
  // The cases with two faults at once (bad protocol and bad version, or bad version and an
  // unreadable payload) show which check reports first. An unknown kind "query", a missing payload
  // member, trailing text and two envelopes back to back all count as invalid JSON, not as
  // failures of the later checks. The protocol must match "zark" exactly, with no case or space
  // changes, and the version must start with "1.".
  const Case cases[] = {
      {"", bad_json},
      {"not json", bad_json},
      {"[]", bad_json},
      {envelope("query", "health.check", "{}"), bad_json},
      {R"({"protocol":"zark","version":"1.1","messageId":"m","kind":"command","type":"health.check","timestamp":"t","sessionId":"s"})",
       bad_json},
      {envelope("command", "health.check", "{}") + " x", bad_json},
      {envelope("command", "health.check", "{}") + envelope("command", "health.check", "{}"), bad_json},
      // A body that fails as JSON reports that, before its protocol.
      {R"({"protocol":"http","kind":"command"})", bad_json},
      {envelope("command", "health.check", "{}", "ZARK"), protocol},
      {envelope("command", "health.check", "{}", "zark "), protocol},
      {envelope("command", "health.check", "{}", ""), protocol},
      {envelope("command", "health.check", "{}", "zark", "2.0"), version},
      {envelope("command", "health.check", "{}", "zark", "1"), version},
      {envelope("command", "health.check", "{}", "zark", ""), version},
      {envelope("command", "health.check", "{}", "zark", " 1.1"), version},
      {envelope("command", "health.check", "{}", "zark", "11.0"), version},
      // Protocol before version, version before the payload.
      {envelope("command", "health.check", "{}", "Zark", "2.0"), protocol},
      {envelope("command", "thread.read", "null", "zork", "1.1"), protocol},
      {envelope("command", "turn.start", "{}", "zark", "3"), version},
      {envelope("command", "thread.read", "null", "zark", "0.9"), version},
      {envelope("command", "thread.read", "null"), payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ZarkError e = parse_error(c.body);
    expect_validation_error(e, "INVALID_ENVELOPE");
    // A prefix message must be strictly longer than its prefix, so the appended detail cannot be
    // empty.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(e.safe_message.starts_with(c.message)) << e.safe_message;
      EXPECT_GT(e.safe_message.size(), c.message.size());
    } else {
      EXPECT_EQ(e.safe_message, c.message);
    }
  }
}

TEST(MessageParser, AcceptsEveryOneDotVersionAndKeepsIt) {
  // Any version text that starts with "1." is accepted, even "1." and "1.x", and the parsed header
  // keeps it as sent; "1", "11.0" and " 1.1" are refused by the test above.
  for (std::string_view v : {"1.0", "1.1", "1.2", "1.", "1.x"}) {
    SCOPED_TRACE(std::string(v));
    auto parsed = zi::parse_json_body(envelope("command", "health.check", "{}", "zark", v));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header().version, v);
    // Index 4 is health.check's place in the command variant, fixed by the sample order the
    // round-trip test checks.
    EXPECT_EQ(std::get<zi::ParsedMessage::Command>(parsed->value).payload.value.index(), 4u);
  }
}

TEST(MessageParser, RefusesCommandTypesOutsideTheCatalogue) {
  struct Case {
    std::string type;
    std::string payload;
    std::string code;
    std::string message;
  };
  // host.hello is known but refused as INVALID_DIRECTION whatever its payload, even null or an
  // array, so direction is checked before the payload is read. Every other type text, including
  // event names, the response type "error", and case or space variants of catalogue names, is
  // UNKNOWN_COMMAND, with the type echoed as received after the prefix.
  const Case cases[] = {
      {"host.hello", "{}", "INVALID_DIRECTION", "host.hello is not a client command"},
      {"host.hello", "null", "INVALID_DIRECTION", "host.hello is not a client command"},
      {"host.hello", "[1,2]", "INVALID_DIRECTION", "host.hello is not a client command"},
      {"turn.start", "{}", "UNKNOWN_COMMAND", "unknown command type rejected: turn.start"},
      {"Turn.Create", "{}", "UNKNOWN_COMMAND", "unknown command type rejected: Turn.Create"},
      {" turn.create", "{}", "UNKNOWN_COMMAND", "unknown command type rejected:  turn.create"},
      {"turn.create ", "{}", "UNKNOWN_COMMAND", "unknown command type rejected: turn.create "},
      {"", "{}", "UNKNOWN_COMMAND", "unknown command type rejected: "},
      {"Host.hello", "{}", "UNKNOWN_COMMAND", "unknown command type rejected: Host.hello"},
      {"message.delta", "{\"text\":\"x\"}", "UNKNOWN_COMMAND", "unknown command type rejected: message.delta"},
      {"error", "{}", "UNKNOWN_COMMAND", "unknown command type rejected: error"},
      // An escaped type reaches the message as the text it stands for.
      {"t\\u00e9st", "{}", "UNKNOWN_COMMAND", "unknown command type rejected: t\xC3\xA9st"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The type is placed in the envelope unescaped, so the JSON escape in the last case is decoded
    // by the parser before it is echoed.
    const ZarkError e = parse_error(envelope("command", c.type, c.payload));
    expect_validation_error(e, c.code);
    EXPECT_EQ(e.safe_message, c.message);
  }
}

TEST(MessageParser, EchoesAtMost128BytesOfAnUnknownType) {
  // Worked cut: a type of exactly 128 bytes is echoed whole with no marker, and a 129-byte type
  // gives its first 128 bytes plus "...".
  const std::string prefix = "unknown command type rejected: ";
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string type;
    std::string echoed;
  } cases[] = {
      {std::string(128, 'x'), std::string(128, 'x')},
      {std::string(129, 'x'), std::string(128, 'x') + "..."},
      {std::string(1'000'000, 'x'), std::string(128, 'x') + "..."},
      // A character across the cut is left out whole.
      {std::string(127, 'x') + e_acute + "y", std::string(127, 'x') + "..."},
      {std::string(126, 'x') + e_acute + "y", std::string(126, 'x') + e_acute + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.size());
    const ZarkError e = parse_error(envelope("command", c.type, "{}"));
    expect_validation_error(e, "UNKNOWN_COMMAND");
    EXPECT_EQ(e.safe_message, prefix + c.echoed);
    // The reply that carries it fits one frame.
    EXPECT_TRUE(zi::encode_error("s", "m", e).has_value());
  }
}

TEST(MessageParser, ReadsEmptyPayloadsOnlyForTheSevenDefaultTypes) {
  // Texts that count as an empty payload, and the text "null" given in an
  // envelope (the only one of them an envelope can carry).
  const std::string_view empties[] = {"", " ", "\t\r\n", "null", "  null\n", "\xC2\xA0null\xE2\x80\x83", "\xE3\x80\x80"};
  for (const auto& sample : zark::samples::kCommands) {
    SCOPED_TRACE(std::string(sample.type));
    const bool takes_default = kDefaultTypes.contains(sample.type);
    for (std::string_view text : empties) {
      auto r = zc::CommandPayload::from_type(sample.type, text);
      // For the 24 types outside the set, each empty text must fail with the payload-validation
      // prefix; for the seven it must read.
      EXPECT_EQ(bool(r), takes_default) << "[" << text << "]";
      if (!r) {
        expect_validation_error(r.error(), "INVALID_ENVELOPE");
        EXPECT_TRUE(r.error().safe_message.starts_with("payload validation failed: ")) << r.error().safe_message;
      }
    }
    // The same split must hold when null arrives inside a full envelope rather than as bare
    // payload text.
    auto parsed = zi::parse_json_body(envelope("command", sample.type, "null"));
    EXPECT_EQ(bool(parsed), takes_default);
  }
  // A set drops a repeated entry without notice, so its size is fixed at seven here to catch a
  // typo that merges two names.
  EXPECT_EQ(kDefaultTypes.size(), 7u);
}

TEST(MessageParser, EmptyPayloadsGiveEachRecordsOwnDefault) {
  using P = zc::CommandPayload;
  // On a failed read this records the failure and returns a default CommandPayload, so the
  // comparison fails instead of touching an error value.
  auto read = [](std::string_view type, std::string_view text) {
    auto r = P::from_type(type, text);
    EXPECT_TRUE(r) << type << " " << text;
    return r ? *r : P{};
  };
  EXPECT_EQ(read("health.check", "null"), P{P::HealthCheck{}});
  EXPECT_EQ(read("health.check", "{}"), P{P::HealthCheck{}});
  // health.check reads nothing from its object, so unknown members with any values are accepted.
  EXPECT_EQ(read("health.check", R"({"anything":[1]})"), P{P::HealthCheck{}});
  EXPECT_EQ(read("session.close", ""), P{P::SessionClose{}});
  // An empty payload gives the empty profile, an object without it "local".
  EXPECT_EQ(read("session.open", " "), P{P::SessionOpen{""}});
  EXPECT_EQ(read("session.open", "{}"), P{P::SessionOpen{"local"}});
  EXPECT_EQ(read("thread.create", "null"), P{P::ThreadCreate{}});
  EXPECT_EQ(read("thread.list", "null"), P{P::ThreadList{}});
  // ThreadSearch's empty payload is an empty query and limit 0, the same values reading "{}"
  // gives.
  EXPECT_EQ(read("thread.search", "null"), (P{P::ThreadSearch{"", 0}}));
  EXPECT_EQ(read("turn.resume", "null"), P{P::TurnResume{}});
}

TEST(MessageParser, PayloadFailuresCarryTheReadersDescription) {
  struct Case {
    std::string type;
    std::string payload;
  };
  // Each payload is read twice: inside an envelope by the parser, and alone by the record's
  // reader. The parser's message must equal the prefix plus that description, so positions count
  // within the payload text alone; the -1 case reports column 45 either way, not its offset in the
  // envelope.
  const Case cases[] = {
      {"thread.read", "null"},
      {"thread.read", "{}"},
      {"thread.read", R"({"threadId":"t","taskHistoryOnly":null})"},
      {"thread.read", R"({"threadId":"t","eventReplayAfterSequence":-1})"},
      {"thread.read", R"({"threadId":"t","threadId":"u"})"},
      {"turn.steer", R"({"threadId":"t","turnId":"u","input":"i","extra":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const ZarkError e = parse_error(envelope("command", c.type, c.payload));
    expect_validation_error(e, "INVALID_ENVELOPE");
    EXPECT_EQ(e.safe_message, "payload validation failed: " + reader_description(c.type, c.payload));
  }
  // A validator's refusal keeps its own wording.
  const ZarkError e = parse_error(envelope("command", "subagent.stop", R"({"childId":".."})"));
  EXPECT_TRUE(e.safe_message.starts_with("payload validation failed: subagent child id is invalid"))
      << e.safe_message;
  // Only JSON white space may follow the payload given to the catalogue.
  auto trailing = zc::CommandPayload::from_type("thread.delete", R"({"threadId":"t"} {})");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().safe_message.starts_with("payload validation failed: "));
  EXPECT_TRUE(zc::CommandPayload::from_type("thread.delete", "\t{\"threadId\":\"t\"}\r\n "));
}

TEST(MessageParser, ANumberTooSmallForADoubleIsNoRefusal) {
  using P = zc::CommandPayload;
  // In an envelope key nobody reads, and in a payload key the record skips.
  std::string body = envelope("command", "health.check", R"({"anything":1e-400})");
  // Inserting at index 1 puts the member right after the opening brace, ahead of protocol.
  body.insert(1, R"("extra":-1e-400,)");
  auto parsed = zi::parse_json_body(body);
  ASSERT_TRUE(parsed) << parsed.error().safe_message;
  EXPECT_EQ(std::get<zi::ParsedMessage::Command>(parsed->value).payload, P{P::HealthCheck{}});
  // A response the host does not read keeps its text.
  parsed = zi::parse_json_body(envelope("response", "x", "[1e-400]"));
  ASSERT_TRUE(parsed) << parsed.error().safe_message;
  EXPECT_EQ(std::get<zi::ParsedMessage::Response>(parsed->value).payload, "[1e-400]");
  // A member that needs an integer still refuses it.
  const ZarkError e =
      parse_error(envelope("command", "thread.read", R"({"threadId":"t","eventReplayAfterSequence":1e-400})"));
  expect_validation_error(e, "INVALID_ENVELOPE");
  EXPECT_EQ(e.safe_message,
            "payload validation failed: invalid type: floating point, expected u64 at line 1 column 49");
}

TEST(MessageParser, KeepsAResponsePayloadByteForByte) {
  // These payloads have extra spaces, a trailing zero, an exponent, escapes and negative zero, and
  // each must be kept as the exact text received. The type of a response is not checked at all, so
  // a command name, "error", an unknown name and the host name all parse the same way.
  const std::string payloads[] = {
      R"({ "a" : [1, 2.50, 1e3] ,"b":"\u00e9\/" })",
      "null",
      "\"text\"",
      R"([{"x":{}},[]])",
      "-0.0",
  };
  for (const std::string& p : payloads) {
    for (std::string_view type : {"thread.create", "error", "no.such.type", "host.hello"}) {
      SCOPED_TRACE(p + " " + std::string(type));
      auto parsed = zi::parse_json_body(envelope("response", type, p));
      ASSERT_TRUE(parsed) << parsed.error().safe_message;
      const auto& response = std::get<zi::ParsedMessage::Response>(parsed->value);
      EXPECT_EQ(response.payload, p);
      EXPECT_EQ(response.header.type, type);
      EXPECT_EQ(response.header.kind, MessageKind::Response);
    }
  }
  // White space around the payload is not part of it.
  auto parsed = zi::parse_json_body(
      R"({"protocol":"zark","version":"1.1","messageId":"m","kind":"response","type":"x","timestamp":"t","sessionId":"s","payload": 	{ } 
})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<zi::ParsedMessage::Response>(parsed->value).payload, "{ }");
}

TEST(MessageParser, AnEventThatDoesNotReadIsUnsupportedNotAnError) {
  struct Case {
    std::string type;
    std::string payload;
  };
  // None of these fail: a wrong member type, missing members, an array, a command name, a case
  // variant, an unknown name, or an extra member on a record that refuses unknown keys. Each gives
  // Unsupported holding the type as received.
  const Case cases[] = {
      {"message.delta", "null"},
      {"message.delta", "{}"},
      {"message.delta", R"({"text":1})"},
      {"message.delta", R"([{"text":"x"}])"},
      {"turn.create", R"({"threadId":"t","input":"i"})"},
      {"Message.Delta", R"({"text":"x"})"},
      {"no.such.event", "{}"},
      {"subagent.updated", R"({"childId":"c","agentName":"a","status":"running","createdAt":1,"updatedAt":2,"x":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    auto parsed = zi::parse_json_body(envelope("event", c.type, c.payload));
    ASSERT_TRUE(parsed) << parsed.error().safe_message;
    const auto& event = std::get<zi::ParsedMessage::Event>(parsed->value);
    // The Unsupported value must compare equal by its type name alone; no part of the received
    // payload is kept.
    EXPECT_EQ(event.payload, ze::EventPayload{ze::EventPayload::Unsupported{c.type}});
    EXPECT_EQ(event.payload.type_name(), c.type);
  }
}

// --------------------------------------------------------- event catalogue

TEST(EventCatalogue, ChoosesTheVariantByExactTypeName) {
  using E = ze::EventPayload;
  const auto delta = E::from_type("message.delta", R"({"text":"hi"})");
  EXPECT_EQ(delta, E{ze::MessageDelta{"hi"}});

  struct Case {
    std::string type;
    std::string payload;
  };
  // The variant is chosen by an exact byte match on the type. A catalogue type whose payload is
  // null, empty, not JSON, or followed by more than white space also falls back to Unsupported.
  const Case unsupported[] = {
      {"message.delta", "null"},
      {"Message.Delta", R"({"text":"hi"})"},
      {"message.delta ", R"({"text":"hi"})"},
      {" message.delta", R"({"text":"hi"})"},
      {"turn.create", R"({"text":"hi"})"},
      {"", R"({"text":"hi"})"},
      {"message.delta", R"({"text":"hi"}{"text":"hi"})"},
      {"message.delta", R"({"text":"hi"} x)"},
      {"message.delta", ""},
      {"message.delta", "not json"},
  };
  for (const Case& c : unsupported) {
    SCOPED_TRACE(c.type + "|" + c.payload);
    const auto p = E::from_type(c.type, c.payload);
    EXPECT_EQ(p, E{E::Unsupported{c.type}});
    EXPECT_EQ(p.type_name(), c.type);
  }
  // White space around the object is allowed and gives the same payload as the bare object.
  EXPECT_EQ(E::from_type("message.delta", " \t{\"text\":\"hi\"}\r\n"), delta);
}

TEST(EventCatalogue, SharedRecordsGiveDistinctVariants) {
  using E = ze::EventPayload;
  // Two records each back three event variants, so the same payload text must give three payloads
  // that differ only in variant index.
  const std::string status = R"({"requestId":"r","questionHash":"h","status":"s","messageId":"m","text":"t"})";
  const std::string lifecycle =
      R"({"childId":"c","agentName":"a","status":"running","createdAt":1,"updatedAt":2})";
  struct Case {
    std::string type;
    // A reference to the local strings above, which outlive the cases array.
    const std::string& payload;
    std::size_t index;
  };
  const Case cases[] = {
      {"task.question.submitted", status, 1}, {"task.question.answered", status, 2},
      {"task.question.closed", status, 3},    {"subagent.started", lifecycle, 11},
      {"subagent.updated", lifecycle, 12},    {"subagent.finished", lifecycle, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto p = E::from_type(c.type, c.payload);
    EXPECT_EQ(p.value.index(), c.index);
    EXPECT_EQ(p.type_name(), c.type);
    // Writing does not record which variant was read, so each of the three writes gives the same
    // shared text.
    EXPECT_EQ(zj::to_text(p).value_or(""), c.payload);
  }
  ze::SubagentLifecycle child{"c", "a", ze::SubagentStatus::Running, 1, 2, {}, {}, {}};
  EXPECT_EQ(E::from_type("subagent.updated", lifecycle), E{E::SubagentUpdated{child}});
  // The two payloads hold equal records, but different variants compare unequal.
  EXPECT_NE(E::from_type("subagent.finished", lifecycle), E{E::SubagentUpdated{child}});
  EXPECT_EQ(E::from_type("subagent.finished", lifecycle), E{E::SubagentFinished{child}});
  // The shared reading step, named with the variant to build.
  EXPECT_EQ(ze::parse_or_unsupported<E::SubagentFinished>("subagent.finished", lifecycle),
            E{E::SubagentFinished{child}});
  // An empty object lacks the lifecycle's required members, so the read fails and the result is
  // Unsupported under whatever name was given.
  EXPECT_EQ(ze::parse_or_unsupported<E::SubagentFinished>("whatever", "{}"), E{E::Unsupported{"whatever"}});
}

// ------------------------------------------------------------------ encoders

TEST(Encoders, OverwriteOnlyKindAndType) {
  // The header is taken as input only; the check after encoding confirms the caller's copy is
  // unchanged.
  const EnvelopeHeader header = full_header();
  const EnvelopeHeader before = header;
  const zc::ResponsePayload response{zc::ResponsePayload::ThreadCreate{"th9"}};
  auto frame = zi::encode_response(header, response);
  ASSERT_TRUE(frame);
  EXPECT_EQ(header, before);
  // The full body shows the encoder's key order: protocol, version, messageId, kind, type,
  // timestamp, sessionId, then each optional member that is set, and the payload last. An empty
  // correlationId is written because it is present.
  EXPECT_EQ(body_of(*frame),
            R"({"protocol":"zark","version":"1.0","messageId":"0190a5c2-7d1e-7c4b-8a55-0b1f2e3d4c5b","kind":"response","type":"thread.create","timestamp":"2026-01-01T00:00:00.5Z","sessionId":"s1","deviceId":"d1","threadId":"th1","turnId":"tu1","sequence":18446744073709551615,"causationId":"c1","correlationId":"","idempotencyKey":"i1","policyVersion":"p1","payload":{"threadId":"th9"}})");

  EnvelopeHeader command_header = header;
  // The header claims a response of type thread.create, but the command encoder must still write
  // kind command and the payload's own type.
  command_header.kind = MessageKind::Response;
  command_header.type = "thread.create";
  auto command = zi::encode_command(command_header, zc::CommandPayload{zc::TurnInterrupt{"a", "b"}});
  ASSERT_TRUE(command);
  EXPECT_NE(body_of(*command).find(R"("kind":"command","type":"turn.interrupt")"), std::string::npos);

  EnvelopeHeader event_header = header;
  event_header.kind = MessageKind::Command;
  auto event = zi::encode_event(event_header, ze::EventPayload{ze::TurnStarted{"a", "b"}});
  ASSERT_TRUE(event);
  EXPECT_NE(body_of(*event).find(R"("kind":"event","type":"turn.started")"), std::string::npos);
  // The event encoder keeps the sequence from the header, at its full 64-bit value.
  EXPECT_NE(body_of(*event).find(R"("sequence":18446744073709551615)"), std::string::npos);
}

TEST(Encoders, ErrorRepliesAlwaysHaveAFreshHeader) {
  // The arguments match the payload checked below: code, category, retryable flag and safe
  // message.
  ZarkError error = ZarkError::make("TASK_BUSY", zark::ErrorCategory::Runtime, true, "busy");
  // The details are inserted b before a, but std::map orders its keys, so they are written a then
  // b.
  error.details = std::map<std::string, zark::ErrorDetail>{{"b", true}, {"a", "x"}};
  for (std::string_view correlation : {"abc", ""}) {
    SCOPED_TRACE(std::string(correlation));
    auto frame = zi::encode_error("s1", correlation, error);
    ASSERT_TRUE(frame);
    const std::string body = body_of(*frame);
    auto parsed = zi::parse_json_body(body);
    ASSERT_TRUE(parsed);
    const auto& response = std::get<zi::ParsedMessage::Response>(parsed->value);
    // The reply header is built from the session id and correlation argument alone: version "1.1",
    // kind response, type "error", no thread, turn or sequence, and a 36-character message id.
    EXPECT_EQ(response.header.version, "1.1");
    EXPECT_EQ(response.header.kind, MessageKind::Response);
    EXPECT_EQ(response.header.type, "error");
    EXPECT_EQ(response.header.session_id, "s1");
    // An empty correlation argument is still written and read back as a present, empty value.
    EXPECT_EQ(response.header.correlation_id, std::optional<std::string>(correlation));
    EXPECT_EQ(response.header.message_id.size(), 36u);
    EXPECT_FALSE(response.header.thread_id);
    EXPECT_FALSE(response.header.turn_id);
    EXPECT_FALSE(response.header.sequence);
    EXPECT_EQ(response.payload,
              R"({"code":"TASK_BUSY","category":"runtime","retryable":true,"safeMessage":"busy","details":{"a":"x","b":true}})");
  }
  // Empty session and correlation arguments are accepted too.
  auto a = zi::encode_error("", "", error);
  auto b = zi::encode_error("", "", error);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a new message id each time
}

TEST(Encoders, ReportFramesOverTheLimit) {
  // A delta of 1,048,576 bytes plus its envelope is over the frame limit, and the encoder reports
  // TooLarge instead of returning a frame.
  const std::string big(1'048'576, 'x');
  auto frame = zi::encode_event(full_header(), ze::EventPayload{ze::MessageDelta{big}});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), zark::framing::FrameEncodeError::TooLarge);
  // A lone 0xFF byte is not valid UTF-8, so writing the JSON fails and the encoder reports
  // Serialize.
  auto bad = zi::encode_event(full_header(), ze::EventPayload{ze::MessageDelta{"\xFF"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), zark::framing::FrameEncodeError::Serialize);
}
