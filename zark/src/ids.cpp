/*
 * Creates message ids laid out as version-7 UUIDs, reads and writes RFC 3339 UTC timestamps, and
 * converts message envelopes between JSON text and typed values. Every id comes from one
 * process-wide UuidState held under a mutex, so all threads share one clock and counter. An
 * incoming body is parsed once: read_envelope fills the header and points at the payload node,
 * then parse_json_body checks the protocol and version and passes the payload to the command or
 * event reader, chosen by kind. An outgoing message is wrapped in Outgoing, written as header
 * members followed by the payload, and framed by framing::encode_json_body.
 */
#include "zark/ids.hpp"

#include "zark/responses.hpp"

#include "catalog.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace zark::ids {

namespace {

// Loops because getrandom may deliver fewer bytes than asked. It retries on EINTR; on any other
// error it stops, and the bytes not yet filled keep whatever they held.
void random_bytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No random source: the ids stay unique and ordered through the counter.
      return;
    }
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Holds the last id's millisecond and its two random fields, so that an id in the same millisecond
// can count on from them; every member is used only under mu.
struct UuidState {
  std::mutex mu;
  std::uint64_t last_ms = 0;
  std::uint64_t rand_a = 0;  // 12 bits
  std::uint64_t rand_b = 0;  // 62 bits
  // Random bytes drawn ahead, so that an id seldom costs a system call.
  unsigned char pool[320] = {};
  // Starts with the pool marked fully spent, so the first take fills it. The pool holds 32 takes
  // of 10 bytes.
  std::size_t pool_used = sizeof pool;

  void take_random(unsigned char* out, std::size_t n) {
    // Refills when fewer than n unused bytes remain; any leftover tail is dropped. With 10-byte
    // takes, this happens exactly every 32 ids.
    if (sizeof pool - pool_used < n) {
      random_bytes(pool, sizeof pool);
      pool_used = 0;
    }
    std::memcpy(out, pool + pool_used, n);
    // Spent bytes are not kept.
    std::memset(pool + pool_used, 0, n);
    pool_used += n;
  }
};

// A function-local static, so it is built once, and thread-safely, on first use.
UuidState& uuid_state() {
  static UuidState state;
  return state;
}

// The instants whose year has four digits: 0000-01-01 up to, not including,
// 10000-01-01.
constexpr std::chrono::sys_seconds kFirstFormatted{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}};
constexpr std::chrono::sys_seconds kPastFormatted{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}};

}  // namespace

// Accepts only the fixed-width form YYYY-MM-DDTHH:MM:SS, with an optional fraction and a Z or
// ±HH:MM offset. Anything else, including trailing bytes, gives nullopt.
std::optional<Instant> parse_rfc3339(std::string_view t) {
  std::size_t i = 0;
  // Reads exactly n ASCII digits at i. It advances i only on success.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = t[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  // Matches either of two characters, so 'T'/'t' and 'Z'/'z' are accepted in both cases.
  auto lit = [&](char a, char b) {
    if (i >= t.size() || (t[i] != a && t[i] != b)) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!(digits(4, year) && lit('-', '-') && digits(2, month) && lit('-', '-') && digits(2, day) && lit('T', 't') &&
        digits(2, hour) && lit(':', ':') && digits(2, minute) && lit(':', ':') && digits(2, second)))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects cases such as month 13 or the 30th of February. Second 60 is allowed as a
  // leap second.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::uint32_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The first fraction digit is worth 100,000,000 ns, so ".25" gives 250,000,000. After nine
    // digits, scale is 0, and any further digits are consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      nanos += static_cast<std::uint32_t>(t[i] - '0') * scale;
      scale /= 10;
    }
    // A '.' with no digits after it is refused.
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  // The offset is subtracted to reach UTC. For example, "+05:30" is 19800 s, so a local 10:00
  // becomes 04:30.
  if (!lit('Z', 'z')) {
    if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return std::nullopt;
    const std::int64_t sign = t[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!(digits(2, oh) && lit(':', ':') && digits(2, om)) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (i != t.size()) return std::nullopt;
  // A leap second reads as the first second of the next minute.
  const std::chrono::sys_seconds at = std::chrono::sys_days{date} + std::chrono::hours{hour} +
                                      std::chrono::minutes{minute} + std::chrono::seconds{second - offset};
  return Instant{at.time_since_epoch().count(), nanos};
}

// Returns a 36-character UUID string. It combines 48 bits of Unix milliseconds, a 12-bit field a
// and a 62-bit field b. A new millisecond draws fresh random values; otherwise the previous values
// are incremented.
std::string new_message_id() {
  using namespace std::chrono;
  const auto now_ms = static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  std::uint64_t ms, a, b;
  {
    UuidState& st = uuid_state();
    std::lock_guard lock(st.mu);
    if (now_ms > st.last_ms) {
      unsigned char rnd[10] = {};
      st.take_random(rnd, sizeof rnd);
      st.last_ms = now_ms;
      // The top bit of rand_a starts clear so the counter has room to grow.
      st.rand_a = ((std::uint64_t{rnd[0]} << 8) | rnd[1]) & 0x7FF;
      // rand_b keeps the low 62 bits of the eight bytes rnd[2..9].
      std::uint64_t r = 0;
      for (int i = 2; i < 10; ++i) r = (r << 8) | rnd[i];
      st.rand_b = r & ((std::uint64_t{1} << 62) - 1);
    } else {
      // Same millisecond, or the clock stepped back: count on from the last id.
      if (++st.rand_b == (std::uint64_t{1} << 62)) {
        st.rand_b = 0;
        if (++st.rand_a == (std::uint64_t{1} << 12)) {
          st.rand_a = 0;
          ++st.last_ms;
        }
      }
    }
    ms = st.last_ms;
    a = st.rand_a;
    b = st.rand_b;
  }

  // The layout is ms in the top 48 bits, version nibble 7, then a. In lo, the variant bits 10 sit
  // above the 62 bits of b.
  const std::uint64_t hi = (ms << 16) | (std::uint64_t{0x7} << 12) | a;
  const std::uint64_t lo = (std::uint64_t{0x2} << 62) | b;
  char out[37];
  // Formats lowercase hex in 8-4-4-4-12 groups. The 36 characters plus the NUL fill out[37]
  // exactly.
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return std::string(out, 36);
}

// Writes UTC with a trailing 'Z'. A fraction appears only for nonzero nanos and is trimmed of
// trailing zeros, so 250,000,000 ns gives ".25". Instants outside four-digit years, or nanos of a
// second or more, give the epoch string.
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos) {
  using namespace std::chrono;
  static constexpr const char* kFallback = "1970-01-01T00:00:00Z";
  // Checked before any arithmetic, which could overflow for far instants.
  if (seconds < kFirstFormatted.time_since_epoch().count() || seconds >= kPastFormatted.time_since_epoch().count() ||
      nanos >= 1'000'000'000u)
    return kFallback;
  const sys_seconds at{std::chrono::seconds{seconds}};
  // floor rather than truncation keeps instants before 1970 on the right day, with a non-negative
  // time of day.
  const sys_days midnight = floor<days>(at);
  const year_month_day date{midnight};
  const hh_mm_ss of_day{at - midnight};
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(of_day.hours().count()), static_cast<int>(of_day.minutes().count()),
                        static_cast<int>(of_day.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339() {
  timespec ts{};
  // A failing clock yields the epoch string, the same one format_rfc3339 uses as its fallback.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return "1970-01-01T00:00:00Z";
  return format_rfc3339(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec));
}

// Returns true when id was already present, meaning it is a repeat. Otherwise the id is inserted
// and the result is false.
bool MessageIdSet::observe(std::string_view id) { return !ids_.emplace(id).second; }

namespace {

// The envelope's members into `in`, its payload left unread where `payload`
// points; `in.payload` is left to the caller.
json::Status read_envelope(const json::Node& root, WireIn& in, const json::Node*& payload) {
  EnvelopeHeader& h = in.header;
  // Skip ignores unrecognised keys. A repeated known key, or a missing required one, still makes
  // read fail.
  json::Fields f(json::Unknown::Skip);
  f.required("protocol", in.protocol)
      .required("version", h.version)
      .required("messageId", h.message_id)
      .required("kind", h.kind)
      .required("type", h.type)
      .required("timestamp", h.timestamp)
      .required("sessionId", h.session_id)
      .optional("deviceId", h.device_id)
      .optional("threadId", h.thread_id)
      .optional("turnId", h.turn_id)
      .optional("sequence", h.sequence)
      .optional("causationId", h.causation_id)
      .optional("correlationId", h.correlation_id)
      .optional("idempotencyKey", h.idempotency_key)
      .optional("policyVersion", h.policy_version)
      .custom("payload", json::Fields::Presence::Required, [&payload](const json::Node& n) {
        // The pointer refers into the caller's parsed document and is valid only while that
        // document lives.
        payload = &n;
        return json::Status{};
      });
  // The protocol text is checked by the message parser, which owns its error.
  return f.read(root);
}

// begin and end are byte offsets into the text that was parsed, so body must be that same text.
std::string_view text_of(std::string_view body, const json::Node& n) { return body.substr(n.begin, n.end - n.begin); }

}  // namespace

// Keeps the payload as its exact source text. Unlike parse_json_body, it does not check the
// protocol or version.
json::ReadResult<WireIn> read_wire_in(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  WireIn in;
  const json::Node* payload = nullptr;
  if (auto s = read_envelope(*doc, in, payload); !s) return json::ReadError{s.take()};
  // payload is non-null here because the read succeeded and "payload" is a required member.
  in.payload.assign(text_of(body, *payload));
  return in;
}

namespace {

// The header's members with `kind` and `type` given apart, so that the
// encoders need not copy the caller's header to replace them.
void write_members(json::Writer& w, const EnvelopeHeader& h, MessageKind kind, std::string_view type) {
  // The protocol member is always the literal "zark"; kind and type come from the arguments, not
  // from h.
  w.field("protocol", "zark");
  w.field("version", h.version);
  w.field("messageId", h.message_id);
  w.field("kind", kind);
  w.field("type", type);
  w.field("timestamp", h.timestamp);
  w.field("sessionId", h.session_id);
  w.field("deviceId", h.device_id);
  w.field("threadId", h.thread_id);
  w.field("turnId", h.turn_id);
  w.field("sequence", h.sequence);
  w.field("causationId", h.causation_id);
  w.field("correlationId", h.correlation_id);
  w.field("idempotencyKey", h.idempotency_key);
  w.field("policyVersion", h.policy_version);
}

// Holds only references, so it must not outlive the header and payload it wraps; encode uses it as
// a temporary.
template <class Payload>
struct Outgoing {
  const EnvelopeHeader& header;
  MessageKind kind;
  std::string_view type;
  const Payload& payload;
};

template <class Payload>
void write_value(json::Writer& w, const Outgoing<Payload>& out) {
  w.begin_object();
  write_members(w, out.header, out.kind, out.type);
  w.key("payload");
  write_value(w, out.payload);
  w.end_object();
}

template <class Payload>
FrameResult encode(const EnvelopeHeader& header, MessageKind kind, const Payload& payload) {
  // The type member comes from payload.type_name(), so the type held in the header is not written.
  return framing::encode_json_body(Outgoing<Payload>{header, kind, payload.type_name(), payload});
}

// Accepts any version that starts with "1.", such as "1.0" or "1.7". "2.0" is refused.
bool supported_version(std::string_view v) { return v == "1.1" || v.starts_with("1."); }

}  // namespace

// Writes the header with its own kind and type.
void write_header_members(json::Writer& w, const EnvelopeHeader& h) { write_members(w, h, h.kind, h.type); }

const EnvelopeHeader& ParsedMessage::header() const {
  // Every alternative of the variant carries a header member, so the visitor returns whichever one
  // is held.
  return std::visit([](const auto& m) -> const EnvelopeHeader& { return m.header; }, value);
}

// The body is parsed once: the payload is read from the envelope's own tree.
boost::system::result<ParsedMessage, ZarkError> parse_json_body(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return ZarkError::invalid_envelope("envelope is not valid JSON: " + doc.error().description);
  WireIn in;
  const json::Node* payload = nullptr;
  if (auto s = read_envelope(*doc, in, payload); !s)
    return ZarkError::invalid_envelope("envelope is not valid JSON: " + s.description());
  // The protocol and version are checked only after the envelope has been read in full.
  if (in.protocol != "zark") return ZarkError::invalid_envelope("protocol must be zark");
  if (!supported_version(in.header.version)) return ZarkError::invalid_envelope("unsupported protocol version");

  EnvelopeHeader& header = in.header;
  const std::string_view text = text_of(body, *payload);
  // A command can fail in its own reader, and that error is returned unchanged. A response keeps
  // its payload as raw text. The event path has no error branch here.
  switch (header.kind) {
    case MessageKind::Command: {
      auto command = commands::command_from_parsed(header.type, *payload, text);
      if (!command) return command.error();
      return ParsedMessage{ParsedMessage::Command{std::move(header), std::move(*command)}};
    }
    case MessageKind::Response:
      return ParsedMessage{ParsedMessage::Response{std::move(header), std::string(text)}};
    case MessageKind::Event: {
      auto event = events::event_from_parsed(header.type, *payload);
      return ParsedMessage{ParsedMessage::Event{std::move(header), std::move(event)}};
    }
  }
  // Reached only when kind holds a value outside the three handled enumerators.
  return ZarkError::invalid_envelope("envelope is not valid JSON: unknown kind");
}

FrameResult encode_command(const EnvelopeHeader& header, const commands::CommandPayload& payload) {
  return encode(header, MessageKind::Command, payload);
}

FrameResult encode_response(const EnvelopeHeader& header, const commands::ResponsePayload& payload) {
  return encode(header, MessageKind::Response, payload);
}

FrameResult encode_event(const EnvelopeHeader& header, const events::EventPayload& payload) {
  return encode(header, MessageKind::Event, payload);
}

// Builds a response envelope for error that carries the given session id and correlation id.
FrameResult encode_error(std::string_view session_id, std::string_view correlation_id, const ZarkError& error) {
  const EnvelopeHeader header = EnvelopeHeader::make(MessageKind::Response, "error", std::string(session_id))
                                    .with_correlation(std::string(correlation_id));
  const commands::ResponsePayload payload{commands::ResponsePayload::Error{error}};
  return encode_response(header, payload);
}

}  // namespace zark::ids
