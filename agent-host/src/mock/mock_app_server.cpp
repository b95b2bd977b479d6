#include "mock_app_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zark/ids.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace mock_app_server {

namespace json = zark::json;

std::string_view error_text(MockError e) {
  switch (e) {
    case MockError::Stdio: return "stdio failed";
    case MockError::InvalidRequest: return "request was not valid JSON-RPC";
  }
  return "stdio failed";
}

namespace {

template <class T>
using Result = boost::system::result<T, MockError>;
using Done = Result<void>;

// Counted with the line feed.
constexpr std::size_t kMaxLine = 1'048'576;
constexpr std::size_t kReadBuffer = 8'192;

constexpr std::string_view kGreeting = "Hello from the local runtime.";
constexpr std::string_view kContinuing = " Continuing.";
constexpr std::string_view kFinalMessage = "Hello from the local runtime. Continuing.";
// The stale-notices fixture announces an approval with this id; answering it
// must never touch the real pending turn.
constexpr std::string_view kStaleFixtureApproval = "stale-fixture-approval";

// Words that choose a contract fixture when they occur in the turn input.
constexpr std::string_view kRulesWord = "approval-rules-contract";
constexpr std::string_view kQueueWord = "approval-queue-contract";
constexpr std::string_view kQueueSameWord = "approval-queue-contract-same";
constexpr std::string_view kStaleWord = "stale-notices-contract";
constexpr std::string_view kAttachmentsWord = "attachments-contract";
constexpr std::string_view kFileRecoveryWord = "file-recovery-contract";

constexpr std::string_view kFixtureFileA = "recovery-contract-a.txt";
constexpr std::string_view kFixtureFileB = "recovery-contract-b.txt";
constexpr std::string_view kFixtureContent = "after\n";
constexpr std::string_view kFixtureDiff = "@@ -1 +1 @@\n-before\n+after\n";

// ------------------------------------------------------------------ input

// Whether `s` is well-formed UTF-8. With `allow_truncated_tail`, a sequence
// cut off by the end of `s` counts as well formed: the bytes that would
// complete it were never read.
bool valid_utf8(std::string_view s, bool allow_truncated_tail) {
  for (std::size_t i = 0; i < s.size();) {
    const zark::unicode::Scalar c = zark::unicode::decode(s, i);
    i += c.length;
    if (!c.valid) return allow_truncated_tail && i == s.size();
  }
  return true;
}

enum class LineKind : std::uint8_t { Line, End, TooLong };

// Reads standard input one line at a time through a fixed buffer. A line is
// never held beyond one byte over the limit: that byte already decides the
// outcome, so an endless line cannot exhaust memory.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its line feed (the last line of the input may lack
  // one). For `TooLong`, `line` holds the first kMaxLine + 1 bytes.
  Result<LineKind> next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return line.empty() ? LineKind::End : LineKind::Line;
        if (auto r = fill(); !r) return r.error();
        continue;
      }
      const char* start = buf_ + pos_;
      const std::size_t avail = len_ - pos_;
      const void* lf = std::memchr(start, '\n', avail);
      const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
      if (line.size() + take > kMaxLine) {
        const std::size_t room = kMaxLine + 1 - line.size();
        line.append(start, room);
        pos_ += room;
        return LineKind::TooLong;
      }
      line.append(start, take);
      pos_ += take;
      if (lf) return LineKind::Line;
    }
  }

 private:
  Done fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return {};
      }
      if (n == 0) {
        eof_ = true;
        return {};
      }
      if (errno != EINTR) return MockError::Stdio;
    }
  }

  int fd_;
  char buf_[kReadBuffer];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// One request, notification or response as the client wrote it.
struct Incoming {
  std::optional<std::uint64_t> id;
  std::optional<std::string> method;
  const json::Node* params = nullptr;  // into the parsed line; none for null
};

// `text` is the source that `doc` was parsed from: an id written as "-0" is
// negative even though it reads as the integer zero. A member named twice
// makes the line invalid, also one that is never read.
json::Status read_incoming(const json::Node& doc, std::string_view text, Incoming& in) {
  if (doc.is_object()) {
    std::unordered_set<std::string_view> seen;
    for (const json::Member& m : doc.members())
      if (!seen.insert(m.key).second) return json::Status::failure("repeated member");
  }
  std::optional<std::string> jsonrpc;  // never looked at beyond its type
  return json::Fields(json::Unknown::Skip)
      .optional("jsonrpc", jsonrpc)
      .custom("id", json::Fields::Presence::Optional,
              [&](const json::Node& n) -> json::Status {
                if (n.is_null()) return {};
                if (n.kind == json::Kind::Unsigned && n.begin < text.size() && text[n.begin] == '-')
                  return json::invalid_value(n, "u64");
                std::uint64_t v = 0;
                if (auto s = json::read_value(n, v); !s) return s;
                in.id = v;
                return {};
              })
      .optional("method", in.method)
      .custom("params", json::Fields::Presence::Optional,
              [&](const json::Node& n) -> json::Status {
                in.params = n.is_null() ? nullptr : &n;
                return {};
              })
      .read(doc);
}

struct TurnStartParams {
  std::string thread_id;
  json::Value input;  // null when absent
  std::optional<std::string> cwd;
};

json::Status read_value(const json::Node& n, TurnStartParams& p) {
  return json::Fields(json::Unknown::Skip)
      .defaulted("threadId", p.thread_id)
      .defaulted("input", p.input)
      .optional("cwd", p.cwd)
      .read(n);
}

struct InterruptParams {
  std::string turn_id;
};

json::Status read_value(const json::Node& n, InterruptParams& p) {
  return json::Fields(json::Unknown::Skip).defaulted("turnId", p.turn_id).read(n);
}

struct ApprovalResolveParams {
  std::string approval_id;
  std::string decision;
};

json::Status read_value(const json::Node& n, ApprovalResolveParams& p) {
  return json::Fields(json::Unknown::Skip)
      .required("approvalId", p.approval_id)
      .defaulted("decision", p.decision)
      .read(n);
}

// Params that the method tolerates losing: unreadable ones give the defaults.
template <class T>
T read_or_default(const json::Node* params) {
  T out{};
  if (params == nullptr) return out;
  if (auto s = read_value(*params, out); !s) return T{};
  return out;
}

// ----------------------------------------------------------------- output

struct ServerInfo {
  std::string_view name;
  std::string_view version;
};

void write_value(json::Writer& w, const ServerInfo& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("version", v.version);
  w.end_object();
}

struct Capabilities {
  bool experimental_api = false;
};

void write_value(json::Writer& w, const Capabilities& v) {
  w.begin_object();
  w.field("experimentalApi", v.experimental_api);
  w.end_object();
}

struct InitializeResult {
  std::string_view protocol_version;
  ServerInfo server_info;
  Capabilities capabilities;
};

void write_value(json::Writer& w, const InitializeResult& v) {
  w.begin_object();
  w.field("protocolVersion", v.protocol_version);
  w.field("serverInfo", v.server_info);
  w.field("capabilities", v.capabilities);
  w.end_object();
}

struct ThreadIdResult {
  std::string_view thread_id;
};

void write_value(json::Writer& w, const ThreadIdResult& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.end_object();
}

struct TurnIdResult {
  std::string_view turn_id;
};

void write_value(json::Writer& w, const TurnIdResult& v) {
  w.begin_object();
  w.field("turnId", v.turn_id);
  w.end_object();
}

struct TurnStartedParams {
  std::string_view thread_id;
  std::string_view turn_id;
};

void write_value(json::Writer& w, const TurnStartedParams& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.end_object();
}

struct TextParams {
  std::string_view thread_id;
  std::string_view turn_id;
  std::string_view text;
};

void write_value(json::Writer& w, const TextParams& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("text", v.text);
  w.end_object();
}

struct ApprovalParams {
  std::string_view thread_id;
  std::string_view turn_id;
  std::string_view approval_id;
  std::string_view category;
  std::string_view risk;
  std::string_view human_summary;
  std::string_view action_hash;
  std::vector<std::string_view> argv;
  std::string_view cwd_alias;
};

void write_value(json::Writer& w, const ApprovalParams& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("approvalId", v.approval_id);
  w.field("category", v.category);
  w.field("risk", v.risk);
  w.field("humanSummary", v.human_summary);
  w.field("actionHash", v.action_hash);
  w.key("argv");
  w.begin_array();
  for (std::string_view a : v.argv) w.string(a);
  w.end_array();
  w.field("cwdAlias", v.cwd_alias);
  w.end_object();
}

struct TurnDoneParams {
  std::string_view turn_id;
  std::string_view outcome;
};

void write_value(json::Writer& w, const TurnDoneParams& v) {
  w.begin_object();
  w.field("turnId", v.turn_id);
  w.field("outcome", v.outcome);
  w.end_object();
}

// Standard output without a buffer of our own: each line is handed to the
// descriptor whole, so the client sees it as soon as it is written.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}

  Done write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return MockError::Stdio;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

template <class Fill>
Done write_line(Out& out, Fill&& fill) {
  std::string line;
  line.reserve(256);
  json::Writer w(line);
  w.begin_object();
  w.field("jsonrpc", std::string_view("2.0"));
  fill(w);
  w.end_object();
  if (!w.ok()) return MockError::InvalidRequest;
  line.push_back('\n');
  return out.write_all(line);
}

template <class T>
Done write_result(Out& out, std::uint64_t id, const T& result) {
  return write_line(out, [&](json::Writer& w) {
    w.field("id", id);
    w.field("result", result);
  });
}

template <class T>
Done write_notify(Out& out, std::string_view method, const T& params) {
  return write_line(out, [&](json::Writer& w) {
    w.field("method", method);
    w.field("params", params);
  });
}

std::string new_id(std::string_view prefix) {
  std::string id(prefix);
  id += zark::ids::new_message_id();
  return id;
}

// ------------------------------------------------------------------ state

// The one turn that waits for an approval.
struct PendingTurn {
  std::vector<std::filesystem::path> files;
  std::string thread_id;
  std::string turn_id;
  std::string approval_id;
  std::optional<std::string> queued_approval_id;
  bool rules_contract = false;
  std::uint8_t follow_ups = 0;
};

struct TurnScope {
  std::string thread_id;
  std::string turn_id;
};

// What the contract fixtures (scripted variations chosen by words in the turn
// input) decide before the turn's own ids are made.
struct TurnFixtures {
  bool rules_contract = false;
  std::optional<std::string> queued_approval_id;
};

class Mock {
 public:
  explicit Mock(Out& out) : out_(out) {}

  Done handle(const Incoming& in) {
    if (!in.method) return {};
    const std::string& m = *in.method;
    if (m == "initialize") return initialize(in);
    if (m == "thread/start") return thread_start(in);
    if (m == "thread/resume") return thread_resume(in);
    if (m == "thread/unsubscribe") return thread_unsubscribe(in);
    if (m == "turn/start") return turn_start(in);
    if (m == "turn/steer") return turn_steer(in);
    if (m == "turn/interrupt") return turn_interrupt(in);
    if (m == "approval/resolve") return approval_resolve(in);
    return {};  // notifications, responses and methods the runtime need not know
  }

 private:
  Done initialize(const Incoming& in) {
    if (!in.id) return MockError::InvalidRequest;
    return write_result(out_, *in.id,
                        InitializeResult{"0.1.0", ServerInfo{"mirkel-mock-app-server", "0.1.0"}, Capabilities{false}});
  }

  Done thread_start(const Incoming& in) {
    if (!in.id) return MockError::InvalidRequest;
    const std::string thread_id = new_id("up-thread-");
    return write_result(out_, *in.id, ThreadIdResult{thread_id});
  }

  Done thread_resume(const Incoming& in) {
    if (!in.id || in.params == nullptr) return MockError::InvalidRequest;
    const json::Node* thread_id = in.params->is_object() ? in.params->find("threadId") : nullptr;
    if (thread_id == nullptr || !thread_id->is_string()) return MockError::InvalidRequest;
    return write_result(out_, *in.id, ThreadIdResult{thread_id->text()});
  }

  // The host lets go of a thread before it opens it again for a chat's next
  // turn; left unanswered, that turn would wait out the host's whole call
  // time-out and then fail. Nothing is kept per thread, so there is nothing
  // to let go of here.
  Done thread_unsubscribe(const Incoming& in) {
    if (!in.id) return {};
    return write_result(out_, *in.id, json::Value::object());
  }

  // A clarification is not taken into a scripted turn. Left unanswered, the
  // host's call would hold the session for its whole time-out and then give
  // the runtime up; an empty result is at once a steer it does not confirm,
  // and the turn goes on.
  Done turn_steer(const Incoming& in) {
    if (!in.id) return {};
    return write_result(out_, *in.id, json::Value::object());
  }

  Done turn_start(const Incoming& in) {
    if (!in.id) return MockError::InvalidRequest;
    const auto params = read_or_default<TurnStartParams>(in.params);
    const std::string input_text = json::to_text(params.input).value_or("null");

    TurnFixtures fixtures = note_fixtures(input_text);
    PendingTurn turn;
    turn.thread_id = params.thread_id;
    turn.turn_id = new_id("up-turn-");
    turn.approval_id = new_id("appr-");
    turn.queued_approval_id = std::move(fixtures.queued_approval_id);
    turn.rules_contract = fixtures.rules_contract;

    if (auto r = write_result(out_, *in.id, TurnIdResult{turn.turn_id}); !r) return r;
    if (auto r = stale_notices_hook(input_text, turn); !r) return r;
    if (auto r = write_notify(out_, "turn/started", TurnStartedParams{turn.thread_id, turn.turn_id}); !r) return r;

    auto finished = attachments_hook(input_text, turn);
    if (!finished) return finished.error();
    if (*finished) return {};  // the turn ended at once; any earlier pending turn stays

    if (auto r = write_notify(out_, "agent/message/delta", TextParams{turn.thread_id, turn.turn_id, kGreeting}); !r)
      return r;

    auto replaced = file_recovery_hook(input_text, params.cwd, turn);
    if (!replaced) return replaced.error();
    if (!*replaced) {
      const ApprovalParams approval{turn.thread_id, turn.turn_id, turn.approval_id, "command",
                                    "medium",       "Run a project command",      "pending",
                                    {"echo", "ok"}, "project"};
      if (auto r = write_notify(out_, "approval/requested", approval); !r) return r;
    }
    if (auto r = queued_approval_hook(input_text, turn); !r) return r;

    pending_ = std::move(turn);  // a turn still waiting is replaced without a word
    return {};
  }

  Done turn_interrupt(const Incoming& in) {
    const auto params = read_or_default<InterruptParams>(in.params);
    if (in.id) {
      if (auto r = write_result(out_, *in.id, ok_result()); !r) return r;
    }
    const std::string& turn_id =
        pending_ && !pending_->turn_id.empty() ? pending_->turn_id : params.turn_id;
    if (auto r = write_notify(out_, "turn/completed", TurnDoneParams{turn_id, "cancelled"}); !r) return r;
    if (pending_)
      last_interrupted_ = TurnScope{pending_->thread_id, pending_->turn_id};
    else
      last_interrupted_.reset();
    pending_.reset();
    return {};
  }

  Done approval_resolve(const Incoming& in) {
    if (in.params == nullptr) return MockError::InvalidRequest;
    ApprovalResolveParams params;
    if (auto s = read_value(*in.params, params); !s) return MockError::InvalidRequest;
    if (in.id) {
      if (auto r = write_result(out_, *in.id, ok_result()); !r) return r;
    }
    if (params.approval_id == kStaleFixtureApproval) return {};
    if (!pending_) return {};
    PendingTurn turn = std::move(*pending_);
    pending_.reset();

    if (params.approval_id != turn.approval_id) {
      json::Value failed = json::Value::object();
      failed["code"] = "approval_mismatch";
      failed["safeMessage"] = "approval id did not match";
      failed["turnId"] = turn.turn_id;
      return write_notify(out_, "turn/failed", failed);
    }
    if (params.decision == "deny" || params.decision == "cancel_turn")
      return write_notify(out_, "turn/completed", TurnDoneParams{turn.turn_id, "denied"});

    // Every other decision approves, the empty one included.
    if (auto r = write_fixture_files(turn); !r) return r;
    if (auto r = report_fixture_files(turn, params.approval_id); !r) return r;
    if (turn.queued_approval_id) {
      turn.approval_id = std::move(*turn.queued_approval_id);
      turn.queued_approval_id.reset();
      pending_ = std::move(turn);
      return {};
    }
    auto asked = follow_up_hook(turn);
    if (!asked) return asked.error();
    if (*asked) {
      pending_ = std::move(turn);
      return {};
    }
    if (auto r = write_notify(out_, "agent/message/delta", TextParams{turn.thread_id, turn.turn_id, kContinuing}); !r)
      return r;
    if (auto r = write_notify(out_, "agent/message/completed", TextParams{turn.thread_id, turn.turn_id, kFinalMessage});
        !r)
      return r;
    return write_notify(out_, "turn/completed", TurnDoneParams{turn.turn_id, "completed"});
  }

  static json::Value ok_result() {
    json::Value v = json::Value::object();
    v["ok"] = true;
    return v;
  }

  // ------------------------------------------------ contract fixture hooks
  //
  // Each hook is the one place where a contract fixture changes the turn
  // script. A fixture is chosen by its word anywhere in the input text (an
  // exact, case-sensitive substring test); with no fixture in effect the
  // hooks leave the default script as it is.

  static bool has_word(std::string_view input_text, std::string_view word) {
    return input_text.find(word) != std::string_view::npos;
  }

  // Before any id of the turn is made: the rules mark and the queued
  // approval's id, so the queued id is older than the turn's own ids.
  static TurnFixtures note_fixtures(std::string_view input_text) {
    TurnFixtures f;
    f.rules_contract = has_word(input_text, kRulesWord);
    if (has_word(input_text, kQueueWord)) f.queued_approval_id = new_id("appr-");
    return f;
  }

  // Between the result line and "turn/started": notices for the turn that
  // `last_interrupted_` names, a foreign thread and an empty scope, then the
  // stale turn closed twice.
  Done stale_notices_hook(std::string_view input_text, const PendingTurn& turn) {
    if (!last_interrupted_ || !has_word(input_text, kStaleWord)) return {};
    const TurnScope stale = *last_interrupted_;
    const TurnScope scopes[] = {stale, {"foreign-thread", turn.turn_id}, {"", ""}};
    for (const TurnScope& scope : scopes) {
      json::Value text = scoped(scope);
      text["text"] = "STALE-CONTENT";
      if (auto r = write_notify(out_, "agent/message/delta", text); !r) return r;
      if (auto r = write_notify(out_, "agent/message/completed", text); !r) return r;

      json::Value change = json::Value::object();
      change["kind"] = "delete";
      change["path"] = "/stale.txt";
      json::Value item = json::Value::object();
      item["changes"] = json::Value::array({change});
      item["status"] = "completed";
      item["type"] = "fileChange";
      json::Value completed = scoped(scope);
      completed["item"] = std::move(item);
      if (auto r = write_notify(out_, "item/completed", completed); !r) return r;

      json::Value approval = scoped(scope);
      approval["approvalId"] = kStaleFixtureApproval;
      approval["argv"] = json::Value::array({"stale-command"});
      approval["category"] = "command";
      if (auto r = write_notify(out_, "approval/requested", approval); !r) return r;
    }
    json::Value done = json::Value::object();
    done["outcome"] = "completed";
    done["turnId"] = stale.turn_id;
    if (auto r = write_notify(out_, "turn/completed", done); !r) return r;
    json::Value failed = json::Value::object();
    failed["code"] = "stale";
    failed["safeMessage"] = "stale failure";
    failed["turnId"] = stale.turn_id;
    return write_notify(out_, "turn/failed", failed);
  }

  // After "turn/started": true when the fixture finished the turn itself,
  // echoing the exact input text back.
  Result<bool> attachments_hook(std::string_view input_text, const PendingTurn& turn) {
    if (!has_word(input_text, kAttachmentsWord)) return false;
    if (auto r = write_notify(out_, "agent/message/completed", TextParams{turn.thread_id, turn.turn_id, input_text}); !r)
      return r.error();
    json::Value done = scoped({turn.thread_id, turn.turn_id});
    done["outcome"] = "completed";
    if (auto r = write_notify(out_, "turn/completed", done); !r) return r.error();
    return true;
  }

  // In place of the command approval: true when a file-change approval was
  // asked instead; sets the turn's files.
  Result<bool> file_recovery_hook(std::string_view input_text, const std::optional<std::string>& cwd,
                                  PendingTurn& turn) {
    if (!has_word(input_text, kFileRecoveryWord)) return false;
    if (!cwd) return MockError::InvalidRequest;
    const std::filesystem::path dir(*cwd);
    // operator/ adds a separator only where the folder lacks one, and leaves
    // the bare name for an empty folder.
    turn.files = {dir / kFixtureFileA, dir / kFixtureFileB};
    json::Value ask = scoped({turn.thread_id, turn.turn_id});
    ask["approvalId"] = turn.approval_id;
    ask["changes"] = change_entries(turn.files);
    ask["itemId"] = turn.approval_id;
    if (auto r = write_notify(out_, "item/fileChange/requestApproval", ask); !r) return r.error();
    return true;
  }

  // Right after the turn's own approval: announces `queued_approval_id`.
  Done queued_approval_hook(std::string_view input_text, const PendingTurn& turn) {
    if (!turn.queued_approval_id) return {};
    const std::string_view second = has_word(input_text, kQueueSameWord) ? "ok" : "queued";
    const ApprovalParams approval{turn.thread_id,   turn.turn_id, *turn.queued_approval_id,
                                  "command",        "medium",     "Run another project command",
                                  "pending",        {"echo", second},
                                  "project"};
    return write_notify(out_, "approval/requested", approval);
  }

  // On every approval: the turn's files get their new content, in order. A
  // failure leaves an earlier file of the list already rewritten.
  static Done write_fixture_files(const PendingTurn& turn) {
    for (const std::filesystem::path& file : turn.files) {
      if (auto r = write_fixture_file(file); !r) return r;
    }
    return {};
  }

  // The file lies in a folder the client chose: a symbolic link or special
  // file put in its place is refused rather than written through.
  static Done write_fixture_file(const std::filesystem::path& file) {
    const std::string& name = file.native();
    // A NUL byte would silently cut the path short and name another file.
    if (name.find('\0') != std::string::npos) return MockError::Stdio;
    // Non-blocking so that a FIFO without a reader fails instead of hanging.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return MockError::Stdio;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string_view rest = kFixtureContent;
    while (ok && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) return MockError::Stdio;
    return {};
  }

  // On every approval of a turn with files: their "item/completed", naming
  // the approval that was just resolved.
  Done report_fixture_files(const PendingTurn& turn, std::string_view resolved_id) {
    if (turn.files.empty()) return {};
    json::Value item = json::Value::object();
    item["changes"] = change_entries(turn.files);
    item["id"] = resolved_id;
    item["status"] = "completed";
    item["type"] = "fileChange";
    json::Value completed = scoped({turn.thread_id, turn.turn_id});
    completed["item"] = std::move(item);
    return write_notify(out_, "item/completed", completed);
  }

  // After an approval with nothing queued: true when the turn asked again
  // (it then holds the new approval id and one more follow-up).
  Result<bool> follow_up_hook(PendingTurn& turn) {
    if (!turn.rules_contract || turn.follow_ups >= 3) return false;
    // The second follow-up changes the command; the first and third repeat it.
    const std::string_view second = turn.follow_ups == 1 ? "changed" : "ok";
    turn.approval_id = new_id("appr-");
    const ApprovalParams approval{turn.thread_id, turn.turn_id, turn.approval_id, "command",
                                  "medium",       "Run a project command",      "pending",
                                  {"echo", second}, "project"};
    if (auto r = write_notify(out_, "approval/requested", approval); !r) return r.error();
    ++turn.follow_ups;
    return true;
  }

  // A free-form object holding a scope's `threadId` and `turnId`.
  static json::Value scoped(const TurnScope& scope) {
    json::Value v = json::Value::object();
    v["threadId"] = scope.thread_id;
    v["turnId"] = scope.turn_id;
    return v;
  }

  static json::Value change_entries(const std::vector<std::filesystem::path>& files) {
    json::Value changes = json::Value::array();
    for (const std::filesystem::path& file : files) {
      json::Value entry = json::Value::object();
      entry["diff"] = kFixtureDiff;
      entry["kind"] = json::Value{{"type", "update"}};
      entry["path"] = file.native();
      changes.push_back(std::move(entry));
    }
    return changes;
  }

  Out& out_;
  std::optional<PendingTurn> pending_;
  std::optional<TurnScope> last_interrupted_;
};

}  // namespace

boost::system::result<void, MockError> run_stdio() {
  LineReader reader(STDIN_FILENO);
  Out out(STDOUT_FILENO);
  Mock mock(out);
  std::string line;
  line.reserve(kReadBuffer);
  for (;;) {
    auto kind = reader.next(line);
    if (!kind) return kind.error();
    if (*kind == LineKind::End) return {};
    if (*kind == LineKind::TooLong) {
      // A whole over-long line with bad UTF-8 would fail as unreadable input;
      // the part that was read tells as much as can be known.
      if (!valid_utf8(line, true)) return MockError::Stdio;
      return MockError::InvalidRequest;
    }
    if (!valid_utf8(line, false)) return MockError::Stdio;
    const std::string_view text = zark::unicode::trim(line);
    if (text.empty()) continue;
    auto doc = json::parse(text);
    if (!doc) return MockError::InvalidRequest;
    Incoming in;
    if (auto s = read_incoming(*doc, text, in); !s) return MockError::InvalidRequest;
    if (auto r = mock.handle(in); !r) return r;
  }
}

}  // namespace mock_app_server
