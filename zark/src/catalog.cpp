// The command and event catalogues: which record a type name reads, and the
// type name a payload is written under.
#include <array>
#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalog.hpp"
#include "zark/commands.hpp"
#include "zark/events.hpp"
#include "zark/unicode.hpp"

// ------------------------------------------------------ command catalogue

namespace zark::commands {

namespace {

using CommandVariant = decltype(CommandPayload::value);
// Index i of kCommandTypes and kCommandReaders stands for alternative i of the command variant, so
// both arrays must list the alternatives in the variant's order.
constexpr std::size_t kCommandCount = std::variant_size_v<CommandVariant>;

// Indexed by variant position.
constexpr std::array<std::string_view, kCommandCount> kCommandTypes = {
    "task.question.reply",
    "task.evidence",
    "recovery.manage",
    "client.hello",
    "health.check",
    "session.open",
    "session.close",
    "thread.create",
    "thread.list",
    "thread.read",
    "thread.rename",
    "thread.delete",
    "thread.truncate",
    "thread.merge",
    "thread.search",
    "turn.create",
    "turn.interrupt",
    "turn.steer",
    "turn.resume",
    "subagent.start",
    "subagent.observe",
    "subagent.stop",
    "child.interaction.respond",
    "approval.resolve",
    "approval.revoke",
    "context.revoke",
    "output.capture",
    "output.list",
    "output.read",
    "output.ack",
    "browser.op.result",
};

// A record that offers a static empty_payload() returning itself is a command whose payload text
// may be empty or "null"; read_command routes such text through parse_or_empty instead of the
// record reader.
template <class T>
concept TakesEmptyPayload = requires {
  { T::empty_payload() } -> std::same_as<T>;
};

using CommandResult = boost::system::result<CommandPayload, ZarkError>;

// Reads the payload text of command I; `parsed`, when given, is that text
// already parsed.
template <std::size_t I>
CommandResult read_command(std::string_view text, const json::Node* parsed) {
  using T = std::variant_alternative_t<I, CommandVariant>;
  // A parsed node is read directly except when the command takes an empty payload and the text is
  // blank or "null"; that text goes to parse_or_empty below. For example, health.check with
  // payload "null" skips the node and reaches parse_or_empty.
  if (parsed != nullptr && !(TakesEmptyPayload<T> && is_empty_payload(text))) {
    T record{};
    // Only a successful direct read returns here; a failed one falls through and the text is
    // parsed again, so the error carries the description and positions that from_type would give
    // for the same text.
    if (read_value(*parsed, record)) return CommandPayload{CommandVariant(std::in_place_index<I>, std::move(record))};
    // A refusal is described as reading the text on its own describes it,
    // its positions counted from the payload's first character.
  }
  // The lambda lets if constexpr pick one of two parse calls that both yield the same result type,
  // so `record` can stay const-free and be moved from.
  boost::system::result<T, ZarkError> record = [&] {
    if constexpr (TakesEmptyPayload<T>)
      return parse_or_empty<T>(text);
    else
      return parse<T>(text);
  }();
  if (!record) return record.error();
  return CommandPayload{CommandVariant(std::in_place_index<I>, std::move(*record))};
}

using CommandReader = CommandResult (*)(std::string_view, const json::Node*);

// Expands to one read_command instantiation per variant index, giving a table of plain function
// pointers that a runtime index can select.
template <std::size_t... I>
constexpr std::array<CommandReader, kCommandCount> command_readers(std::index_sequence<I...>) {
  return {&read_command<I>...};
}

constexpr auto kCommandReaders = command_readers(std::make_index_sequence<kCommandCount>{});

template <std::size_t... I>
constexpr std::size_t count_empty_payloads(std::index_sequence<I...>) {
  // A fold over every alternative that adds 1 for each type meeting TakesEmptyPayload, evaluated
  // at compile time for the static_assert below.
  return (std::size_t{0} + ... + (TakesEmptyPayload<std::variant_alternative_t<I, CommandVariant>> ? 1 : 0));
}

// health.check, session.open, session.close, thread.create, thread.list,
// thread.search and turn.resume; every other command must read its payload.
static_assert(count_empty_payloads(std::make_index_sequence<kCommandCount>{}) == 7);

}  // namespace

// An unknown type is echoed back, but never so much of it that the reply
// could not be framed.
constexpr std::size_t kEchoedTypeBytes = 128;

// The description is appended after a fixed prefix, and the result is classified as an invalid
// envelope.
ZarkError payload_validation_failed(std::string_view description) {
  std::string message = "payload validation failed: ";
  message += description;
  return ZarkError::invalid_envelope(std::move(message));
}

bool is_empty_payload(std::string_view text) {
  // Trimming uses Unicode White_Space, so "  null\n" and "" are both empty payloads, while "{}"
  // and "nul" are not.
  const std::string_view t = unicode::trim(text);
  return t.empty() || t == "null";
}

namespace {

CommandResult read_command_of_type(std::string_view type, std::string_view text, const json::Node* parsed) {
  // host.hello is refused on its own, with an error saying it is not a client command, before the
  // catalogue scan; it is not among kCommandTypes.
  if (type == "host.hello")
    return ZarkError::make("INVALID_DIRECTION", ErrorCategory::Validation, false, "host.hello is not a client command");
  // A linear scan of the catalogue; the first equal name picks the reader with the same index.
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (kCommandTypes[i] == type) return kCommandReaders[i](text, parsed);
  std::string message = "unknown command type rejected: ";
  // The echoed type is cut to kEchoedTypeBytes at a character boundary and marked "...", so even
  // an unframeable type name yields a short message.
  unicode::append_cut(message, type, kEchoedTypeBytes);
  return ZarkError::make("UNKNOWN_COMMAND", ErrorCategory::Validation, false, std::move(message));
}

}  // namespace

CommandResult CommandPayload::from_type(std::string_view type, std::string_view text) {
  // Passing no node makes read_command parse `text` itself.
  return read_command_of_type(type, text, nullptr);
}

CommandResult command_from_parsed(std::string_view type, const json::Node& payload, std::string_view text) {
  return read_command_of_type(type, text, &payload);
}

// The variant's active index names the command, so a payload always reports the catalogue name it
// was read under.
std::string_view CommandPayload::type_name() const { return kCommandTypes[value.index()]; }

void CommandPayload::serialize(json::Writer& w) const {
  std::visit([&w](const auto& record) { write_value(w, record); }, value);
}

}  // namespace zark::commands

// -------------------------------------------------------- event catalogue

namespace zark::events {

namespace {

using EventVariant = decltype(EventPayload::value);
// Every position but the last, Unsupported, has a catalogue name.
constexpr std::size_t kEventCount = std::variant_size_v<EventVariant> - 1;
// Unsupported must be the last alternative so that indices 0 through kEventCount-1 line up with
// kEventTypes and the reader tables.
static_assert(std::is_same_v<std::variant_alternative_t<kEventCount, EventVariant>, EventPayload::Unsupported>);

constexpr std::array<std::string_view, kEventCount> kEventTypes = {
    "task.question.requested",
    "task.question.submitted",
    "task.question.answered",
    "task.question.closed",
    "host.hello",
    "session.ready",
    "runtime.status",
    "thread.created",
    "turn.started",
    "message.delta",
    "message.completed",
    "subagent.started",
    "subagent.updated",
    "subagent.finished",
    "task.activity",
    "approval.requested",
    "approval.resolved",
    "child.interaction.requested",
    "child.interaction.resolved",
    "turn.completed",
    "turn.failed",
    "browser.op",
};

using EventReader = EventPayload (*)(std::string_view, std::string_view);

template <std::size_t... I>
constexpr std::array<EventReader, kEventCount> event_readers(std::index_sequence<I...>) {
  // Each known event type gets parse_or_unsupported for its record, so reading event text never
  // returns an error.
  return {&parse_or_unsupported<std::variant_alternative_t<I, EventVariant>>...};
}

constexpr auto kEventReaders = event_readers(std::make_index_sequence<kEventCount>{});

template <class V>
EventPayload read_parsed_event(std::string_view type, const json::Node& payload) {
  V record{};
  // A payload that does not read as the record becomes Unsupported carrying the type name rather
  // than an error.
  if (!read_value(payload, record)) return EventPayload{EventPayload::Unsupported{std::string(type)}};
  return EventPayload{std::move(record)};
}

using ParsedEventReader = EventPayload (*)(std::string_view, const json::Node&);

template <std::size_t... I>
constexpr std::array<ParsedEventReader, kEventCount> parsed_event_readers(std::index_sequence<I...>) {
  return {&read_parsed_event<std::variant_alternative_t<I, EventVariant>>...};
}

constexpr auto kParsedEventReaders = parsed_event_readers(std::make_index_sequence<kEventCount>{});

// Serialises the active event: Unsupported becomes an object holding only its type_name, and every
// other record goes to its write_value.
struct EventWriter {
  json::Writer& w;
  void operator()(const EventPayload::Unsupported& v) const {
    w.begin_object();
    w.field("type_name", v.type);
    w.end_object();
  }
  template <class Record>
  void operator()(const Record& v) const {
    write_value(w, v);
  }
};

}  // namespace

EventPayload EventPayload::from_type(std::string_view type, std::string_view text) {
  // An unknown type name is not an error: the loop falls through to an Unsupported payload that
  // keeps the name.
  for (std::size_t i = 0; i < kEventCount; ++i)
    if (kEventTypes[i] == type) return kEventReaders[i](type, text);
  return EventPayload{Unsupported{std::string(type)}};
}

EventPayload event_from_parsed(std::string_view type, const json::Node& payload) {
  for (std::size_t i = 0; i < kEventCount; ++i)
    if (kEventTypes[i] == type) return kParsedEventReaders[i](type, payload);
  return EventPayload{EventPayload::Unsupported{std::string(type)}};
}

std::string_view EventPayload::type_name() const {
  // Unsupported answers with its stored name; any other alternative has an index below
  // kEventCount, so the catalogue lookup stays in range.
  if (const auto* u = std::get_if<Unsupported>(&value)) return u->type;
  return kEventTypes[value.index()];
}

void EventPayload::serialize(json::Writer& w) const { std::visit(EventWriter{w}, value); }

}  // namespace zark::events
