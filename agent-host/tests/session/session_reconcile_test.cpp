// Pending-revert reconciliation: the classification of an intent against the
// runtime's turn list, and the whole settlement in process, with a journal
// seeded by the test, the runtime's rollout file and state database made by
// the test, and a scripted runtime.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "async_util.hpp"
#include "browser_relay.hpp"
#include "crash.hpp"
#include "fake_runtime.hpp"
#include "refusing_disk.hpp"
#include "host_process.hpp"
#include "network_broker/broker.hpp"
#include "policy_engine/policy.hpp"
#include "session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using session::Reconciliation;
using session::revert_reconcile::Classification;

namespace session {

// Reaches into one session the way the connection loop and a finished
// handshake leave it.
struct ReconcileTestAccess {
  // Sets the runtime adapter, session id and handshake flag directly, so reconcile and commands
  // run as they would after a finished handshake, with no handshake traffic. The id given here is
  // the home that reconcile links the history file into, as the first fixture test checks under
  // kNewSession.
  static void handshake(Session& s, adapter::AppServerAdapter runtime, std::string session_id) {
    s.runtime_.emplace(std::move(runtime));
    s.session_id_ = std::move(session_id);
    s.handshake_done_ = true;
  }
  // With no runtime, reconcile fails with SessionError::Runtime, keeps the intent and sends
  // nothing to the runtime.
  static void drop_runtime(Session& s) { s.runtime_.reset(); }
  // Exposes the private inner reconciliation as a coroutine that the fixture runs on the session's
  // executor through pool_.run_on.
  static Awaitable<ReconcileResult> reconcile(Session& s, std::string thread_id) {
    co_return co_await s.reconcile_pending_revert_inner(thread_id);
  }
  // Plants a live turn, so that a reconcile has to end that turn before it may settle the thread.
  static void live_turn(Session& s, LiveTurn turn) { s.live_turn_.emplace(std::move(turn)); }
  static bool has_live_turn(const Session& s) { return s.live_turn_.has_value(); }
  // These accessors return references, so bind_thread can seed the session's maps and the tests
  // can read them back after a reconcile.
  static std::map<std::string, std::string>& runtime_threads(Session& s) { return s.runtime_threads_; }
  static std::map<std::string, std::string>& runtime_turns(Session& s) { return s.runtime_turns_; }
  static std::map<std::string, adapter::HostSandboxMode>& sandbox_modes(Session& s) { return s.sandbox_modes_; }
};

}  // namespace session

namespace {

using Access = session::ReconcileTestAccess;
// This id links the journal's thread, the rollout file's name and the state database row to one
// another.
constexpr std::string_view kRuntimeThread = "0191e4a2-7c3b-7d2e-9f10-aaaaaaaaaaaa";
// The earlier session's home holds the rollout file and its state database; the intent names it as
// runtime_session_id.
constexpr std::string_view kOldSession = "sess-old";
constexpr std::string_view kNewSession = "sess-new";

// Argument order is host turn, runtime thread, runtime turn; a nullopt thread or turn stands for a
// host turn that is not bound.
secure_store::UpstreamTurnMapping mapping(std::string turn, std::optional<std::string> thread,
                                          std::optional<std::string> runtime_turn) {
  return {std::move(turn), std::move(thread), std::move(runtime_turn)};
}

// Only the cut and the prefix vary between table cases; every intent is on runtime thread "T".
secure_store::PendingRevert intent_at(std::string cut, std::vector<std::string> prefix) {
  secure_store::PendingRevert p;
  p.thread_id = "th";
  p.upstream_thread_id = "T";
  p.upstream_turn_id = std::move(cut);
  p.upstream_prefix_turn_ids = std::move(prefix);
  p.generation = "g";
  return p;
}

// expected_turn_ids keeps, in journal order, the runtime turn ids of the mappings on the given
// runtime thread, and gives nullopt when it cannot build a full list.
TEST(RevertClassification, ExpectedTurnIds) {
  using session::revert_reconcile::expected_turn_ids;
  const std::vector<secure_store::UpstreamTurnMapping> good = {
      mapping("h1", "T", "a"), mapping("h2", "other", "x"), mapping("h3", std::nullopt, std::nullopt),
      mapping("h4", "T", "b")};
  // Trace: h1 (T, a) is kept, h2 on "other" and the unbound h3 are skipped, and h4 (T, b) is kept,
  // which gives [a, b]. A thread with no mappings gives an empty list, not nullopt.
  EXPECT_EQ(expected_turn_ids(good, "T"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(expected_turn_ids(good, "none"), std::vector<std::string>{});
  // A mapping on T with no runtime turn, an empty runtime turn, or a runtime turn already seen on
  // T makes the whole list unknown; such a mapping is never simply skipped.
  EXPECT_EQ(expected_turn_ids({mapping("h1", "T", "a"), mapping("h2", "T", std::nullopt)}, "T"), std::nullopt);
  EXPECT_EQ(expected_turn_ids({mapping("h1", "T", "")}, "T"), std::nullopt);
  EXPECT_EQ(expected_turn_ids({mapping("h1", "T", "a"), mapping("h2", "T", "a")}, "T"), std::nullopt);
  // A runtime turn id repeated under another runtime thread does not count.
  EXPECT_EQ(expected_turn_ids({mapping("h1", "T", "a"), mapping("h2", "U", "a")}, "T"), std::vector<std::string>{"a"});

  // Limit check: exactly 10,000 mappings on T still give a list, and the 10,001st turns the result
  // into nullopt.
  std::vector<secure_store::UpstreamTurnMapping> many;
  for (int i = 0; i < 10'000; ++i) many.push_back(mapping("h" + std::to_string(i), "T", "r" + std::to_string(i)));
  EXPECT_EQ(expected_turn_ids(many, "T")->size(), 10'000u);
  many.push_back(mapping("last", "T", "r-last"));
  EXPECT_EQ(expected_turn_ids(many, "T"), std::nullopt);
}

// The intent cuts at b with prefix [a] over the mapped turns [a, b, c]. A runtime list equal to
// the full mapped list is Unchanged, and one equal to the prefix is Applied. Every other case is
// Inconclusive: partial, longer, reordered or empty lists, a prefix that does not match the mapped
// turns before the cut, a cut that is not mapped, or mappings that expected_turn_ids rejects.
TEST(RevertClassification, Table) {
  const std::vector<secure_store::UpstreamTurnMapping> abc = {mapping("h1", "T", "a"), mapping("h2", "T", "b"),
                                                              mapping("h3", "T", "c")};
  struct Case {
    std::string name;
    secure_store::PendingRevert intent;
    std::vector<secure_store::UpstreamTurnMapping> mappings;
    std::vector<std::string> runtime;
    Classification expected;
  };
  const std::vector<Case> cases = {
      {"unchanged", intent_at("b", {"a"}), abc, {"a", "b", "c"}, Classification::Unchanged},
      {"applied", intent_at("b", {"a"}), abc, {"a"}, Classification::Applied},
      {"half applied", intent_at("b", {"a"}), abc, {"a", "b"}, Classification::Inconclusive},
      {"runtime ahead", intent_at("b", {"a"}), abc, {"a", "b", "c", "d"}, Classification::Inconclusive},
      {"runtime reordered", intent_at("b", {"a"}), abc, {"a", "c", "b"}, Classification::Inconclusive},
      {"runtime empty", intent_at("b", {"a"}), abc, {}, Classification::Inconclusive},
      {"cut at the first turn, applied", intent_at("a", {}), abc, {}, Classification::Applied},
      {"cut at the first turn, unchanged", intent_at("a", {}), abc, {"a", "b", "c"}, Classification::Unchanged},
      {"cut at c, prefix [a]", intent_at("c", {"a"}), abc, {"a"}, Classification::Inconclusive},
      {"cut at c, prefix [a], unchanged runtime", intent_at("c", {"a"}), abc, {"a", "b", "c"},
       Classification::Inconclusive},
      {"prefix differs", intent_at("b", {"x"}), abc, {"x"}, Classification::Inconclusive},
      {"cut not mapped", intent_at("z", {"a", "b", "c"}), abc, {"a", "b", "c"}, Classification::Inconclusive},
      {"mapped id missing",
       intent_at("b", {"a"}),
       {mapping("h1", "T", "a"), mapping("h2", "T", "b"), mapping("h3", "T", std::nullopt)},
       {"a"},
       Classification::Inconclusive},
      {"mapped id repeated",
       intent_at("b", {"a"}),
       {mapping("h1", "T", "a"), mapping("h2", "T", "b"), mapping("h3", "T", "b")},
       {"a"},
       Classification::Inconclusive},
  };
  // The case name labels any failing expectation, so that one loop can report many cases.
  for (const auto& c : cases)
    EXPECT_EQ(session::revert_reconcile::classify_revert(c.intent, c.mappings, c.runtime), c.expected) << c.name;
}

// ------------------------------------------------------------ in process

std::string reply(const json& request, const std::string& result) {
  // Echoes the request id in its dumped JSON form, so both numeric and string ids match. The
  // result is spliced in as raw text and must already be valid JSON.
  return R"({"id":)" + request["id"].dump() + R"(,"result":)" + result + "}";
}

// A runtime whose thread holds `turns`; it answers "turn/interrupt" only when
// told to.
struct Script {
  // Script is the state of the scripted runtime. The answer callback and the test thread both use
  // it, so every access goes through this mutex. methods records each request's method in order,
  // and the tests compare that record with exact sequences.
  std::mutex mutex;
  std::vector<std::string> turns;
  bool answer_interrupt = true;
  std::vector<std::string> methods;

  // Both fields are replaced under one lock, so an answer sees either the old script or the new
  // one, never a mix.
  void set(std::vector<std::string> t, bool interrupt = true) {
    std::lock_guard lock(mutex);
    turns = std::move(t);
    answer_interrupt = interrupt;
  }
};

fake_runtime::Runtime::Answer scripted(Script& script) {
  // Takes the script by reference, so script_ must outlive the fake runtime; the fixture declares
  // it first, which destroys it after the runtime.
  return [&script](const json& m) -> std::vector<std::string> {
    // Notifications and replies carry no method or no id, and they get no answer and no entry in
    // methods.
    if (!m.contains("method") || !m.contains("id")) return {};
    const std::string method = m["method"];
    std::vector<std::string> turns;
    bool answer_interrupt = true;
    {
      std::lock_guard lock(script.mutex);
      script.methods.push_back(method);
      // Copies the state under the lock and builds the answer outside it.
      turns = script.turns;
      answer_interrupt = script.answer_interrupt;
    }
    if (method == "thread/unsubscribe") return {reply(m, "{}")};
    if (method == "thread/resume") return {reply(m, json{{"thread", {{"id", m["params"]["threadId"]}}}}.dump())};
    if (method == "thread/turns/list") {
      json data = json::array();
      for (const auto& id : turns) data.push_back({{"id", id}});
      // The whole turn list goes out as one page with a null nextCursor.
      return {reply(m, json{{"data", data}, {"nextCursor", nullptr}}.dump())};
    }
    // The new turn is always "d", the same runtime turn id the live-turn test gives its LiveTurn.
    if (method == "turn/start") return {reply(m, R"({"turn":{"id":"d"}})")};
    if (method == "turn/interrupt") {
      if (answer_interrupt) return {reply(m, "{}")};
      // An empty answer leaves the request without a reply, so the session's wait for the
      // interrupt has to end on its own timeout.
      return {};
    }
    return {};
  };
}

void write_file(const fs::path& p, std::string_view content) {
  // Creates the parent folders first; binary mode writes the content byte for byte.
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
}

// Creates the runtime's state database with a single threads row that maps the thread to its
// rollout path. The table is created fresh, so a caller must remove an existing database before
// writing it again.
void write_state_db(const fs::path& folder, std::string_view thread, const fs::path& rollout) {
  fs::create_directories(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(::sqlite3_open((folder / "state_5.sqlite").c_str(), &db), SQLITE_OK);
  const std::string sql = "CREATE TABLE threads (id TEXT, rollout_path TEXT, history_mode TEXT);"
                          "INSERT INTO threads VALUES ('" +
                          std::string(thread) + "', '" + rollout.string() + "', 'paginated');";
  ASSERT_EQ(::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ::sqlite3_close(db);
}

// Reads whole frames from the client's end of the session's connection.
class FrameReader {
 public:
  // Owns the client end of the socket pair and closes it on destruction.
  explicit FrameReader(int fd) : fd_(fd) {}
  ~FrameReader() { ::close(fd_); }
  // A frame is a 4-byte little-endian length followed by that many bytes of JSON. For example, the
  // bytes 0x10 0x00 0x00 0x00 give n = 16. The result is nullopt when a wait times out or the peer
  // closes, and limit applies to each poll wait, not to the whole frame.
  std::optional<json> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string prefix;
    if (!read(prefix, 4, limit)) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
    std::string body;
    if (!read(body, n, limit)) return std::nullopt;
    return json::parse(body);
  }

 private:
  // Reads at most the bytes still missing, so the next frame stays in the socket for the next
  // call. A poll result of zero or less covers both a timeout and an error.
  bool read(std::string& out, std::size_t n, std::chrono::milliseconds limit) {
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd_;
};

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store and every runtime home live under one temporary directory, which is removed when
    // dir_ is destroyed.
    data_ = dir_.path / "data";
    root_ = data_ / "runtime" / "codex-home";
    auto key = secure_store::MasterKey::from_hex(std::string(64, '3'));
    ASSERT_TRUE(key);
    auto opened = secure_store::SecureStore::open_in_data_dir(data_, *key);
    ASSERT_TRUE(opened);
    store_ = std::make_shared<secure_store::SecureStore>(std::move(*opened));
    // Seeding runs before the session is built, so the journal already holds thread "th" when the
    // first command arrives.
    seed();

    server::HostContext ctx;
    ctx.data_dir = data_;
    ctx.store = store_;
    ctx.policy = std::make_shared<policy_engine::LoadedPolicy>(policy_engine::LoadedPolicy::embedded_consumer());
    ctx.network = std::make_shared<network_broker::NetworkBroker>();
    ctx.relay = std::make_shared<browser_relay::BrowserRelayHub>();
    int fds[2];
    // fds[0] becomes the session's writer and fds[1] is read by reader_, so every frame the
    // session sends can be checked.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader_ = std::make_unique<FrameReader>(fds[1]);
    adapter::TransportOptions mock;
    mock.omit_jsonrpc = false;
    mock.executable = "/opt/host/mirkel-agent-host";
    runtime_ = std::make_unique<fake_runtime::Runtime>(pool_, scripted(script_), mock);
    session_ = std::make_unique<session::Session>(pool_.io, std::move(ctx), session::make_local_writer(pool_.io, fds[0]));
    // The adapter is moved out of runtime_, which must still live as long as the session talks
    // through that adapter.
    Access::handshake(*session_, std::move(*runtime_->adapter), std::string(kNewSession));
  }
  void TearDown() override {
    // The session goes first, because it holds the adapter that talks to the fake runtime.
    session_.reset();
    runtime_.reset();
  }

  // Thread "th" on runtime thread T: host turns h1, h2, h3 bound to a, b, c,
  // each with its user message; the rollout file of T in an earlier
  // session's home, and that session's state database pointing at it.
  void seed() {
    // Each host turn h1..h3 is bound to a..c and carries the user message u1..u3, so a commit is
    // visible in message_ids().
    ASSERT_TRUE(store_->insert_thread("th", "Reverted", kRuntimeThread));
    const char* runtime_turns[] = {"a", "b", "c"};
    for (int i = 1; i <= 3; ++i) {
      const std::string h = "h" + std::to_string(i);
      ASSERT_TRUE(store_->insert_turn(h, "th", std::nullopt));
      ASSERT_TRUE(store_->set_turn_upstream_mapping(h, kRuntimeThread, runtime_turns[i - 1]));
      ASSERT_TRUE(store_->append_event(h, "u" + std::to_string(i), "journal.user_message",
                                       R"({"planOnly":false,"text":"message )" + std::to_string(i) + R"("})"));
      ASSERT_TRUE(store_->set_turn_status(h, "completed"));
    }
    // The file name ends in the runtime thread id. A second file with that name anywhere under
    // root_ makes reconcile fail with a Store error, as NothingStoredOrNoRuntimeOrNoHistory
    // checks.
    rollout_ = root_ / std::string(kOldSession) / "sessions" / "2026" /
               ("rollout-2026-01-01T00-00-00-" + std::string(kRuntimeThread) + ".jsonl");
    write_file(rollout_, "{\"history\":1}\n");
    write_state_db(root_ / std::string(kOldSession), kRuntimeThread, rollout_);
  }

  // The cut message and local turn name the host side of the cut; generation "gen-1" is the value
  // that clear_pending_revert must match.
  void begin_intent(std::string cut_message, std::string local_turn, std::string cut, std::vector<std::string> prefix) {
    secure_store::PendingRevert intent;
    intent.thread_id = "th";
    intent.message_id = std::move(cut_message);
    intent.local_turn_id = std::move(local_turn);
    intent.upstream_thread_id = std::string(kRuntimeThread);
    intent.upstream_turn_id = std::move(cut);
    intent.upstream_prefix_turn_ids = std::move(prefix);
    intent.runtime_session_id = std::string(kOldSession);
    intent.generation = "gen-1";
    ASSERT_TRUE(store_->begin_pending_revert(intent));
  }

  // Runs the reconcile on the session's executor and blocks until it finishes.
  session::ReconcileResult reconcile() { return pool_.run_on(session_->executor(), Access::reconcile(*session_, "th")); }
  // An error while checking resolution fails the test and counts as not resolved.
  bool resolved(const session::ReconcileResult& r) {
    auto ok = session::reconciliation_resolved(*store_, "th", r);
    EXPECT_TRUE(ok);
    return ok && *ok;
  }
  // Dereferences the store result, so this assumes the read itself succeeded.
  bool intent_stored() { return store_->pending_revert("th")->has_value(); }
  // The answer to one command, handled as the connection loop does; the
  // session must go on.
  template <class P>
  json command(std::string_view type, P body) {
    // A counter makes each message id unique. Exactly one reply frame is expected per command, so
    // a command that answers with no frame fails at reader_->next().
    auto header = zark::EnvelopeHeader::make(zark::MessageKind::Command, std::string(type), std::string(kNewSession));
    header.message_id = std::string(type) + "-" + std::to_string(++commands_);
    zark::commands::CommandPayload payload;
    payload.value = std::move(body);
    auto done = pool_.run_on(session_->executor(), session_->on_command(header, std::move(payload)));
    EXPECT_TRUE(done);
    auto frame = reader_->next();
    EXPECT_TRUE(frame);
    return frame ? *frame : json();
  }
  std::vector<std::string> message_ids() {
    std::vector<std::string> ids;
    for (const auto& m : *store_->messages_for_thread("th")) ids.push_back(m.id);
    return ids;
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(script_.mutex);
    return script_.methods;
  }
  // Puts the session in the state of a thread that is already resumed. "elsewhere" belongs to
  // another thread's turn, which lets the tests see that only the turns the cut removes are
  // dropped.
  void bind_thread() {
    Access::runtime_threads(*session_)["th"] = std::string(kRuntimeThread);
    Access::sandbox_modes(*session_)["th"] = adapter::HostSandboxMode::Edit;
    Access::runtime_turns(*session_) = {{"h1", "a"}, {"h2", "b"}, {"h3", "c"}, {"elsewhere", "z"}};
  }

  test_support::TempDir dir_;
  fs::path data_, root_, rollout_;
  std::shared_ptr<secure_store::SecureStore> store_;
  Script script_;
  // Declared before runtime_ and session_, so the I/O pool outlives both of them.
  fake_runtime::IoPool pool_;
  std::unique_ptr<fake_runtime::Runtime> runtime_;
  std::unique_ptr<FrameReader> reader_;
  std::unique_ptr<session::Session> session_;
  int commands_ = 0;
};

TEST_F(Reconcile, UnchangedIsClearedOnlyWhenTheStateDatabasePointsAtTheLinkedFile) {
  // Each of the two passes rewrites the state database and then reconciles the same intent.
  begin_intent("u2", "h2", "b", {"a"});
  script_.set({"a", "b", "c"});
  bind_thread();

  // The runtime's database names another file: the intent stays.
  const fs::path elsewhere = root_ / std::string(kOldSession) / "other.jsonl";
  write_file(elsewhere, "{}\n");
  // Removed before rewriting, because write_state_db creates the threads table again.
  fs::remove(root_ / std::string(kOldSession) / "state_5.sqlite");
  write_state_db(root_ / std::string(kOldSession), kRuntimeThread, elsewhere);
  auto r = reconcile();
  ASSERT_TRUE(r);
  // The turn list matches Unchanged, but the database names another file, so the result is
  // Unconfirmed and the intent, the binding and the messages all stay.
  EXPECT_EQ(*r, Reconciliation::Unconfirmed);
  EXPECT_FALSE(resolved(r));
  EXPECT_TRUE(intent_stored());
  EXPECT_EQ(Access::runtime_threads(*session_).count("th"), 1u);
  // The history file was linked into this session's home.
  const fs::path linked = root_ / std::string(kNewSession) / "sessions" / "2026" / rollout_.filename();
  // The linked path under the new session resolves to the same file as the old rollout.
  EXPECT_TRUE(fs::equivalent(linked, rollout_));
  EXPECT_TRUE(fs::is_directory(data_ / "runtime" / "workspace" / std::string(kNewSession)));
  // The thread is bound, so it is unsubscribed before the resume, and it is unsubscribed again
  // after the list.
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/unsubscribe", "thread/resume", "thread/turns/list",
                                                 "thread/unsubscribe"}));

  // Pointing at the history file itself settles it.
  fs::remove(root_ / std::string(kOldSession) / "state_5.sqlite");
  write_state_db(root_ / std::string(kOldSession), kRuntimeThread, rollout_);
  r = reconcile();
  ASSERT_TRUE(r);
  // Discarded clears the intent but keeps all three messages and every runtime turn mapping (size
  // 4), and it drops only the thread binding and the sandbox mode.
  EXPECT_EQ(*r, Reconciliation::Discarded);
  EXPECT_TRUE(resolved(r));
  EXPECT_FALSE(intent_stored());
  EXPECT_EQ(message_ids(), (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(Access::runtime_threads(*session_).count("th"), 0u);
  EXPECT_EQ(Access::sandbox_modes(*session_).count("th"), 0u);
  EXPECT_EQ(Access::runtime_turns(*session_).size(), 4u);
  // An unconfirmed intent left the binding, so the thread was detached first.
  const auto m = methods();
  // The first four entries belong to the first reconcile.
  EXPECT_EQ(std::vector<std::string>(m.begin() + 4, m.end()),
            (std::vector<std::string>{"thread/unsubscribe", "thread/resume", "thread/turns/list",
                                      "thread/unsubscribe"}));
}

TEST_F(Reconcile, AppliedCommitsTheCut) {
  begin_intent("u2", "h2", "b", {"a"});
  script_.set({"a"});
  bind_thread();
  auto r = reconcile();
  ASSERT_TRUE(r);
  // Committed removes u2 and u3, drops the mappings of h2 and h3 while keeping h1 and "elsewhere",
  // and clears the thread binding.
  EXPECT_EQ(*r, Reconciliation::Committed);
  EXPECT_TRUE(resolved(r));
  EXPECT_FALSE(intent_stored());
  EXPECT_EQ(message_ids(), std::vector<std::string>{"u1"});
  EXPECT_EQ(Access::runtime_turns(*session_),
            (std::map<std::string, std::string>{{"h1", "a"}, {"elsewhere", "z"}}));
  EXPECT_EQ(Access::runtime_threads(*session_).count("th"), 0u);
  EXPECT_EQ(Access::sandbox_modes(*session_).count("th"), 0u);

  // The next turn resumes the runtime thread afresh.
  auto header = zark::EnvelopeHeader::make(zark::MessageKind::Command, "turn.create", std::string(kNewSession));
  header.message_id = "next-turn";
  zark::commands::TurnCreate next;
  next.thread_id = "th";
  next.input = "again";
  zark::commands::CommandPayload payload;
  payload.value = next;
  // Counts only the requests made by this command.
  const std::size_t before = methods().size();
  ASSERT_TRUE(pool_.run_on(session_->executor(), session_->on_command(header, std::move(payload))));
  auto response = reader_->next();
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["type"], "turn.create") << response->dump();
  const auto m = methods();
  // With no intent stored, the command asks for no turn list: it resumes the thread and starts the
  // turn.
  EXPECT_EQ(std::vector<std::string>(m.begin() + static_cast<std::ptrdiff_t>(before), m.end()),
            (std::vector<std::string>{"thread/resume", "turn/start"}));
  EXPECT_EQ(Access::runtime_threads(*session_)["th"], kRuntimeThread);
  EXPECT_TRUE(Access::has_live_turn(*session_));
}

TEST_F(Reconcile, InconclusiveLeavesEverything) {
  struct Case {
    std::string cut_message, local_turn, cut;
    std::vector<std::string> prefix, runtime;
  };
  // Cases: the runtime keeps the cut turn (half applied); the intent cuts at c with prefix [a]
  // while the mapped turns before c are [a, b], and the runtime matches the prefix; the same
  // intent with an untouched runtime.
  const std::vector<Case> cases = {
      {"u2", "h2", "b", {"a"}, {"a", "b"}},
      {"u3", "h3", "c", {"a"}, {"a"}},
      {"u3", "h3", "c", {"a"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    begin_intent(c.cut_message, c.local_turn, c.cut, c.prefix);
    script_.set(c.runtime);
    bind_thread();
    auto r = reconcile();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Reconciliation::Inconclusive) << c.cut;
    EXPECT_FALSE(resolved(r));
    EXPECT_TRUE(intent_stored());
    EXPECT_EQ(message_ids(), (std::vector<std::string>{"u1", "u2", "u3"}));
    EXPECT_EQ(Access::runtime_threads(*session_).count("th"), 1u);
    // The runtime thread stays resumed: no unsubscribe after the list.
    EXPECT_EQ(methods().back(), "thread/turns/list");
    // Clears by generation, so the next case can store its own intent.
    ASSERT_TRUE(store_->clear_pending_revert("th", "gen-1"));
  }
}

TEST_F(Reconcile, RepeatedMappedIdIsInconclusive) {
  // h4 also maps to b, so the expected list repeats b, and the result is Inconclusive even though
  // the runtime list equals the prefix.
  ASSERT_TRUE(store_->insert_turn("h4", "th", std::nullopt));
  ASSERT_TRUE(store_->set_turn_upstream_mapping("h4", kRuntimeThread, "b"));
  begin_intent("u2", "h2", "b", {"a"});
  script_.set({"a"});
  auto r = reconcile();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Reconciliation::Inconclusive);
  EXPECT_TRUE(intent_stored());
}

TEST_F(Reconcile, NothingStoredOrNoRuntimeOrNoHistory) {
  // With no intent stored nothing is asked of the runtime, and NoneStored does not count as
  // resolved.
  auto r = reconcile();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Reconciliation::NoneStored);
  EXPECT_FALSE(resolved(r));
  EXPECT_TRUE(methods().empty());

  begin_intent("u2", "h2", "b", {"a"});
  // Two copies of the history (not one file) cannot be told apart safely.
  write_file(root_ / "sess-copy" / rollout_.filename(), "{\"history\":1}\n");
  r = reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), session::SessionError::Store);
  EXPECT_FALSE(resolved(r));
  fs::remove(root_ / "sess-copy" / rollout_.filename());

  Access::drop_runtime(*session_);
  r = reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), session::SessionError::Runtime);
  EXPECT_TRUE(intent_stored());
  // methods is still empty, so neither the duplicate history nor the missing runtime led to any
  // request.
  EXPECT_TRUE(methods().empty());
}

TEST_F(Reconcile, LiveTurnIsStoppedFirstOrKeepsTheThreadInRecovery) {
  // The live turn holds a read of this access, so try_write fails until the turn ends.
  auto access = recovery_history::FileAccess::create();
  auto make_turn = [&] {
    session::LiveTurn turn(*access->try_read());
    turn.thread_id = "th";
    turn.turn_id = "h-live";
    turn.runtime_thread_id = std::string(kRuntimeThread);
    turn.runtime_turn_id = "d";
    // f2 is inserted first, yet e1 is reported first below, which follows the key order of
    // open_activities.
    turn.open_activities["f2"] = zark::events::TaskActivity{"f2", "command", "running"};
    turn.open_activities["e1"] = zark::events::TaskActivity{"e1", "files", "running"};
    return turn;
  };
  // The journal holds the live turn, so its cancellation has a host turn to complete.
  ASSERT_TRUE(store_->insert_turn("h-live", "th", std::nullopt));
  begin_intent("u2", "h2", "b", {"a"});

  // A runtime that never confirms the interrupt: the turn runs on.
  script_.set({"a"}, false);
  Access::live_turn(*session_, make_turn());
  const auto started = std::chrono::steady_clock::now();
  auto r = reconcile();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), session::SessionError::Runtime);
  // The wait for the unanswered interrupt is bounded: at least 790 ms and under 5 s.
  EXPECT_GE(waited, std::chrono::milliseconds(790));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(Access::has_live_turn(*session_));
  EXPECT_FALSE(access->try_write());
  EXPECT_TRUE(intent_stored());
  // The interrupt is the only request sent; the turn list is never asked for while the turn runs.
  EXPECT_EQ(methods(), std::vector<std::string>{"turn/interrupt"});
  EXPECT_FALSE(reader_->next(std::chrono::milliseconds(50)));

  // Confirmed: the turn ends "cancelled" after its activities, then the
  // revert is settled.
  script_.set({"a"}, true);
  // The turn list [a] is still scripted, so once the interrupt is confirmed the same intent
  // commits.
  r = reconcile();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Reconciliation::Committed);
  EXPECT_FALSE(Access::has_live_turn(*session_));
  EXPECT_TRUE(access->try_write());
  std::vector<json> events;
  for (int i = 0; i < 3; ++i) {
    auto e = reader_->next();
    ASSERT_TRUE(e);
    events.push_back(*e);
  }
  EXPECT_EQ(events[0]["type"], "task.activity");
  EXPECT_EQ(events[0]["payload"]["activityId"], "e1");
  EXPECT_EQ(events[0]["payload"]["state"], "interrupted");
  EXPECT_EQ(events[0]["payload"]["kind"], "files");
  EXPECT_EQ(events[1]["payload"]["activityId"], "f2");
  EXPECT_EQ(events[2]["type"], "turn.completed");
  EXPECT_EQ(events[2]["payload"]["outcome"], "cancelled");
  EXPECT_EQ(events[2]["turnId"], "h-live");
  // Two interrupted activities come before the completion, whose sequence is 3.
  EXPECT_EQ(events[2]["sequence"], 3);
  EXPECT_EQ(message_ids(), std::vector<std::string>{"u1"});
}

// "thread.read" only tries the gate: while another edit holds it the thread
// reads as in recovery and nothing is asked of the runtime.
TEST_F(Reconcile, ThreadReadTriesTheGateThenSettles) {
  // The runtime list equals the prefix, so an ungated read commits the cut.
  begin_intent("u2", "h2", "b", {"a"});
  script_.set({"a"});
  auto read = [&] {
    zark::commands::ThreadRead body;
    body.thread_id = "th";
    return command("thread.read", body);
  };
  {
    // A gate obtained again for the same data dir and thread shares this lock, so the read below
    // finds it taken.
    auto gate = session::revert_gate(pool_.io.get_executor(), data_, "th");
    auto held = gate->try_lock();
    ASSERT_TRUE(held);
    json r = read();
    ASSERT_EQ(r["type"], "thread.read") << r.dump();
    EXPECT_EQ(r["payload"]["recoveryRequired"], true);
    // While the gate is held the read reports recovery and returns the journal untouched, with all
    // three messages.
    EXPECT_EQ(r["payload"]["messages"].size(), 3u);
    EXPECT_TRUE(methods().empty());
    EXPECT_TRUE(intent_stored());
  }
  json r = read();
  ASSERT_EQ(r["type"], "thread.read") << r.dump();
  EXPECT_FALSE(r["payload"].contains("recoveryRequired"));
  ASSERT_EQ(r["payload"]["messages"].size(), 1u);
  EXPECT_EQ(r["payload"]["messages"][0]["id"], "u1");
  EXPECT_FALSE(intent_stored());
  // Released after the read.
  EXPECT_TRUE(session::revert_gate(pool_.io.get_executor(), data_, "th")->try_lock());
}

// A full disk stops the commit of an applied revert and the clearing of an
// unchanged one: the reconciliation ends with the journal's own kind, for
// the command to answer; the intent stays, the thread is not resolved, and
// the same reconciliation settles it once the disk takes writes.
TEST_F(Reconcile, AFullDiskLeavesTheIntentForTheNextTry) {
  // DiskFullAfter only takes effect once the refusing disk is registered.
  ASSERT_TRUE(refusing_disk::g_registered);
  struct Case {
    const char* name;
    std::vector<std::string> runtime;
    Reconciliation settled;
    std::vector<std::string> messages_after;
  };
  const Case cases[] = {
      {"unchanged", {"a", "b", "c"}, Reconciliation::Discarded, {"u1", "u2", "u3"}},
      {"applied", {"a"}, Reconciliation::Committed, {"u1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores a new intent, because the previous case settled and cleared its own.
    begin_intent("u2", "h2", "b", {"a"});
    script_.set(c.runtime);
    bind_thread();
    {
      // With a count of zero the first write is already refused; leaving the scope lets writes
      // through again.
      refusing_disk::DiskFullAfter full(0);
      auto r = reconcile();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), session::SessionError::Store);
      // The session error carries the journal's own kind for the command to answer with.
      EXPECT_EQ(r.error().journal, secure_store::StoreError::Unavailable);
      EXPECT_FALSE(resolved(r));
    }
    EXPECT_TRUE(intent_stored());
    EXPECT_EQ(message_ids(), (std::vector<std::string>{"u1", "u2", "u3"}));
    // The same reconcile, with writes allowed, settles the intent to the case's result.
    auto r = reconcile();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.settled);
    EXPECT_TRUE(resolved(r));
    EXPECT_FALSE(intent_stored());
    EXPECT_EQ(message_ids(), c.messages_after);
  }
}

// "turn.create" on a thread whose revert a full disk keeps from settling is
// answered as a history not saved, retryable, and the session goes on; the
// same command settles the revert and starts the turn once the disk takes
// writes.
TEST_F(Reconcile, TurnCreateAnswersAFullDiskAndSettlesOnTheRetry) {
  ASSERT_TRUE(refusing_disk::g_registered);
  begin_intent("u2", "h2", "b", {"a"});
  script_.set({"a"});
  auto create = [&] {
    zark::commands::TurnCreate body;
    body.thread_id = "th";
    body.input = "after the cut";
    return command("turn.create", body);
  };
  {
    refusing_disk::DiskFullAfter full(0);
    // The refused turn.create must answer as a history not saved, and it leaves no crash
    // checkpoint.
    test_support::expect_journal_not_saved(create());
  }
  EXPECT_TRUE(intent_stored());
  EXPECT_EQ(message_ids(), (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_TRUE(crash::read_checkpoint(data_) == std::nullopt);

  const json r = create();
  ASSERT_EQ(r.value("type", ""), "turn.create") << r.dump();
  EXPECT_FALSE(intent_stored());
  const auto ids = message_ids();
  // Two messages remain: u1 and the new turn's own message.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "u1");
  // Ends the live turn that turn.create started, before teardown destroys the session.
  session_->end_live_turn_for_test();
}

}  // namespace
