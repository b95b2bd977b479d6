/*
 * Tests the length-prefixed frame format, the envelope's JSON key order, how headers are built,
 * and how incoming envelopes are read. The helpers serialize a fixed header around a payload that
 * is written verbatim, so expected texts can be compared byte for byte. read_error shortens parse
 * failures to their wording, so the refusal table can list exact messages.
 */
#include "zark/envelope.hpp"
#include "zark/framing.hpp"
#include "zark/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zj = zark::json;
using zark::EnvelopeHeader;
using zark::MessageKind;

namespace {

// A payload written as a kept JSON text.
struct RawPayload {
  std::string text;
};
// The writer hook inserts the payload text unchanged, so tests control its exact bytes, whitespace
// included.
void write_value(zj::Writer& w, const RawPayload& p) { w.raw(p.text); }

EnvelopeHeader fixed_header() {
  EnvelopeHeader h;
  h.version = "1.1";
  h.message_id = "m1";
  h.kind = MessageKind::Event;
  h.type = "message.delta";
  h.timestamp = "2026-01-01T00:00:00Z";
  h.session_id = "s1";
  return h;
}

std::string envelope_text(const EnvelopeHeader& h, std::string payload = "{}") {
  RawPayload p{std::move(payload)};
  // Dereferences the serialization result without checking, so it assumes every header used here
  // serializes.
  return *zj::to_text(zark::ids::WireOut<RawPayload>{h, p});
}

// The failure's wording without its position (positions are covered by the JSON tests).
std::string read_error(std::string_view body) {
  auto r = zark::ids::read_wire_in(body);
  if (r) return "<ok>";
  const std::string& d = r.error().description;
  // Cuts the message at " at line "; if that text is absent, find returns npos and the whole
  // description is kept.
  return d.substr(0, d.find(" at line "));
}

}  // namespace

TEST(Framing, LengthPrefixIsLittleEndian) {
  std::string body(300, 'x');
  auto frame = zark::framing::frame_body(body);
  ASSERT_TRUE(frame.has_value());
  // 4-byte length prefix plus the 300-byte body.
  ASSERT_EQ(frame->size(), 304u);
  // 300 is 0x012C, so the low byte 0x2C comes first and 0x01 second.
  EXPECT_EQ((*frame)[0], 0x2C);
  EXPECT_EQ((*frame)[1], 0x01);
  EXPECT_EQ((*frame)[2], 0x00);
  EXPECT_EQ((*frame)[3], 0x00);
  EXPECT_EQ(zark::framing::decode_length(frame->data()), 300u);
}

TEST(Framing, BodyLimitIsOneMebibyte) {
  // 1,048,574 characters plus the two JSON quotes gives exactly 1,048,576 bytes, which must still
  // be accepted; the frame is 4 bytes longer.
  std::string body(1'048'576 - 2, 'x');
  auto at_limit = zark::framing::encode_json_body(body);  // quoted: exactly 1,048,576 bytes
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 1'048'580u);

  body.push_back('x');
  auto over = zark::framing::encode_json_body(body);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), zark::framing::FrameEncodeError::TooLarge);

  // A lone 0xFF byte is not valid UTF-8, so the failure is reported as Serialize rather than
  // TooLarge.
  auto bad = zark::framing::encode_json_body(std::string("\xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), zark::framing::FrameEncodeError::Serialize);

  // The valid range is 1 to 1,048,576 inclusive, and a zero length is refused.
  EXPECT_FALSE(zark::framing::valid_length(0));
  EXPECT_TRUE(zark::framing::valid_length(1));
  EXPECT_TRUE(zark::framing::valid_length(1'048'576));
  EXPECT_FALSE(zark::framing::valid_length(1'048'577));
}

TEST(Envelope, KeyOrderWithAndWithoutOptionalMembers) {
  EnvelopeHeader h = fixed_header();
  EXPECT_EQ(envelope_text(h),
            R"({"protocol":"zark","version":"1.1","messageId":"m1","kind":"event","type":"message.delta",)"
            R"("timestamp":"2026-01-01T00:00:00Z","sessionId":"s1","payload":{}})");

  // Optional members appear only when set, in the fixed order shown below rather than the order
  // they are assigned here.
  h.sequence = 7;
  h.turn_id = "t1";
  h.policy_version = "p";
  h.device_id = "d";
  h.correlation_id = "c";
  EXPECT_EQ(envelope_text(h),
            R"({"protocol":"zark","version":"1.1","messageId":"m1","kind":"event","type":"message.delta",)"
            R"("timestamp":"2026-01-01T00:00:00Z","sessionId":"s1","deviceId":"d","turnId":"t1","sequence":7,)"
            R"("correlationId":"c","policyVersion":"p","payload":{}})");
}

TEST(Envelope, NewHeaderAndCorrelation) {
  auto h = EnvelopeHeader::make(MessageKind::Command, "turn.create", "s");
  EXPECT_EQ(h.version, "1.1");
  // The generated id's content is not checked, only its length.
  EXPECT_EQ(h.message_id.size(), 36u);
  EXPECT_EQ(h.type, "turn.create");
  EXPECT_FALSE(h.sequence.has_value());
  auto c = std::move(h).with_correlation("x");
  EXPECT_EQ(c.correlation_id, "x");
  // A second call replaces the earlier correlation id.
  c = std::move(c).with_correlation("y");
  EXPECT_EQ(c.correlation_id, "y");
}

TEST(WireIn, RoundTripKeepsPayloadTextExactly) {
  EnvelopeHeader h = fixed_header();
  // The u64 maximum checks that sequence survives the round trip at the top of its range.
  h.sequence = 18446744073709551615ull;
  h.thread_id = "th";
  std::string payload = R"({ "b" : [1, 2.50, "\u0041"], "a":null })";
  auto in = zark::ids::read_wire_in(envelope_text(h, payload));
  ASSERT_TRUE(in) << in.error().description;
  EXPECT_EQ(in->protocol, "zark");
  EXPECT_EQ(in->header, h);
  EXPECT_EQ(in->payload, payload);
}

TEST(WireIn, Refusals) {
  const std::string head =
      R"({"protocol":"zark","version":"1.1","messageId":"m","kind":"command","type":"x","timestamp":"t","sessionId":"s")";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {head + R"(,"payload":{}})", "<ok>"},
      {head + R"(,"extra":1,"extra":2,"payload":null})", "<ok>"},  // unknown keys may repeat
      {head + R"(,"sequence":null,"payload":1})", "<ok>"},
      {head + "}", "missing field `payload`"},
      {head + R"(,"sequence":-1,"payload":1})", "invalid value: integer, expected u64"},
      {head + R"(,"sequence":1.5,"payload":1})", "invalid type: floating point, expected u64"},
      {head + R"(,"sequence":"7","payload":1})", "invalid type: string, expected u64"},
      {head + R"(,"type":"y","payload":1})", "duplicate field `type`"},
      {head + R"(,"payload":1} )" "x", "trailing characters"},
      {R"({"protocol":"zark","version":"1.1","messageId":"m","kind":"other","type":"x","timestamp":"t","sessionId":"s","payload":1})",
       "unknown variant, expected one of `command`, `response`, `event`"},
      {R"({"protocol":"zark","version":null,"messageId":"m","kind":"command","type":"x","timestamp":"t","sessionId":"s","payload":1})",
       "invalid type: null, expected a string"},
      {"[]", "invalid type: sequence, expected an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.body), c.error) << c.body;

  auto in = zark::ids::read_wire_in(head + R"(,"payload":null})");
  ASSERT_TRUE(in);
  // A JSON null payload is kept as the text "null" and is not treated as a missing field.
  EXPECT_EQ(in->payload, "null");
}
