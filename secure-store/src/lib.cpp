#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "sealing.hpp"
#include "store_impl.hpp"
#include "zark/ids.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace secure_store {

namespace {

// Settings of this connection alone, which change nothing in the file. The
// first comes before the key is proved, and has SQLite read nothing; the
// second has SQLite parse the schema, which the proof looks at first.
constexpr const char* kConnectionSettings = "PRAGMA foreign_keys = ON";
constexpr const char* kDurableWrites = "PRAGMA synchronous = FULL";

// Journals not yet in write-ahead logging move to it on every open once the
// key is proved.
constexpr const char* kLogMode = "PRAGMA journal_mode = WAL";

// The whole schema, made current by running it on every open once the key
// is proved: existing tables are left as they are; the two checks after it
// handle older files. Journals made before the index on a thread's turns
// gain it here.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS threads (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    title_enc BLOB,
    upstream_id_enc BLOB
);
CREATE TABLE IF NOT EXISTS turns (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL REFERENCES threads(id),
    created_at TEXT NOT NULL,
    status TEXT NOT NULL,
    upstream_id_enc BLOB,
    upstream_thread_id_enc BLOB
);
CREATE INDEX IF NOT EXISTS turns_thread ON turns(thread_id,created_at);
CREATE TABLE IF NOT EXISTS thread_memory_contexts (
    thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
    context_key_enc BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    turn_id TEXT NOT NULL REFERENCES turns(id),
    sequence INTEGER NOT NULL,
    message_id TEXT NOT NULL,
    type TEXT NOT NULL,
    payload_enc BLOB NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (turn_id, sequence)
);
CREATE TABLE IF NOT EXISTS recovery_changes (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    state TEXT NOT NULL,
    created_at TEXT NOT NULL,
    metadata_enc BLOB NOT NULL,
    retained INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS binary_outputs (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL REFERENCES turns(id) ON DELETE CASCADE,
    size_bytes INTEGER NOT NULL,
    metadata_enc BLOB NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS binary_outputs_thread ON binary_outputs(thread_id,turn_id);
CREATE TABLE IF NOT EXISTS binary_output_receipts (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL REFERENCES turns(id) ON DELETE CASCADE,
    size_bytes INTEGER NOT NULL,
    metadata_enc BLOB NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS binary_output_receipts_turn ON binary_output_receipts(thread_id,turn_id);
CREATE TABLE IF NOT EXISTS binary_output_chunks (
    output_id TEXT NOT NULL REFERENCES binary_outputs(id) ON DELETE CASCADE,
    chunk_index INTEGER NOT NULL,
    content_enc BLOB NOT NULL,
    PRIMARY KEY(output_id,chunk_index)
);
CREATE TABLE IF NOT EXISTS pending_reverts (
    thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
    intent_enc BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS key_check (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    check_enc BLOB NOT NULL
);
)sql";

// Journals from before turns recorded the runtime thread they ran in.
StoreResult<void> add_turn_upstream_thread_column(detail::Connection& c) {
  bool present = false;
  {
    auto st = c.prepare("PRAGMA table_info(turns)");
    if (!st) return st.error();
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      if (st->text(1) == "upstream_thread_id_enc") present = true;
    }
  }
  if (present) return {};
  return c.exec("ALTER TABLE turns ADD COLUMN upstream_thread_id_enc BLOB");
}

// The tables, indexes and trigger at the current layout, made or brought
// up to it.
StoreResult<void> make_tables(detail::Connection& c) {
  if (auto r = c.exec(kSchema); !r) return r.error();
  if (auto r = add_turn_upstream_thread_column(c); !r) return r.error();
  return recovery_changes::migrate_schema(c);
}

// ------------------------------------------------------------ files

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The journal and the files SQLite keeps beside it are the owner's alone.
// A new journal is made here with that mode, and SQLite gives its log and
// shared memory the journal's own mode; the files of an older host that
// left them open to others are closed to them.
//
// False when one of them is there but is not a file (a pipe, a folder, a
// device): SQLite would read such a log or shared memory as if it were one,
// and a pipe holds it there with no signal to end the wait. The journal is
// looked at where its name leads; its companions where SQLite keeps them,
// beside the file it opened (`opened`, the one a link leads to), once the
// connection is open and before anything is read.
class JournalFiles {
 public:
  // Makes the journal when it is missing; false when what stands at its
  // name, followed through a link, is not a file.
  bool prepare(const std::filesystem::path& journal) {
    const int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    made_ = fd >= 0;
    if (made_) ::close(fd);
    struct stat st {};
    return ::stat(journal.c_str(), &st) != 0 || S_ISREG(st.st_mode);  // missing: SQLite reports it
  }

  bool companions_are_files(const std::string& opened) const {
    if (opened.empty()) return false;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string name = opened + suffix;
      struct stat st {};
      if (::stat(name.c_str(), &st) != 0) continue;  // missing: SQLite makes it, or reports the failure
      if (!S_ISREG(st.st_mode)) return false;
      if (made_) continue;
      const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        (void)::fchmod(fd, st.st_mode & 0600);
      ::close(fd);
    }
    return true;
  }

 private:
  bool made_ = false;
};

// An empty journal beside a write-ahead log that holds something: the
// journal's content lies in the log alone (a copy that lost its file, a
// file emptied by a crash). SQLite would take the empty file for a new
// journal and delete the log at its first read, before any key is proved,
// so such a pair is left to its owner as it is. The log lies beside the
// file the journal's name leads to.
// A log without its journal is left alone the same way.
bool content_only_in_log(const std::filesystem::path& journal) {
  struct stat st {};
  std::string log = journal.native() + "-wal";
  if (::stat(journal.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_size != 0) return false;
    char* real = ::realpath(journal.c_str(), nullptr);
    if (real == nullptr) return false;
    log = std::string(real) + "-wal";
    ::free(real);
  } else if (errno != ENOENT) {
    return false;
  }
  return ::stat(log.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
  if (dir.native().find('\0') != std::string::npos) return std::make_error_code(std::errc::invalid_argument);
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return is_dir(dir) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  if (err != ENOENT) return {err, std::generic_category()};
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return {err, std::generic_category()};
  if (auto ec = create_private_directories(parent)) return ec;
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno == EEXIST && is_dir(dir)) return {};
  return {errno, std::generic_category()};
}

std::filesystem::path default_data_dir(const Environment& env) {
  constexpr const char* kName = "mirkel-agent-host";
  try {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && zark::unicode::is_valid_utf8(*xdg))
      return std::filesystem::path(*xdg) / kName;
    if (auto home = env("HOME"); home && zark::unicode::is_valid_utf8(*home))
      return std::filesystem::path(*home) / ".local/share" / kName;
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / kName;
  } catch (...) {
    return std::filesystem::path("/tmp") / kName;
  }
}

std::string now_rfc3339() { return zark::ids::now_rfc3339(); }

std::optional<std::string> json_string_field(std::string_view json, std::string_view name) {
  try {
    auto doc = zark::json::parse(json);
    if (!doc || !doc->is_object()) return std::nullopt;
    const zark::json::Node* member = doc->find(name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string(member->text());
  } catch (...) {
    return std::nullopt;
  }
}

SecureStore::Impl::Impl(const detail::Key& k, detail::Connection&& conn, detail::Connection&& read_conn)
    : key(k), connection(std::move(conn)), reader(std::move(read_conn)) {}

SecureStore::Impl::~Impl() { ::sodium_memzero(key.data(), key.size()); }

StoreResult<std::optional<Bytes>> SecureStore::Impl::seal_optional(const std::optional<std::string_view>& text) const {
  if (!text) return std::optional<Bytes>();
  auto sealed = seal_text(*text);
  if (!sealed) return sealed.error();
  return std::optional<Bytes>(std::move(*sealed));
}

StoreResult<std::optional<std::string>> SecureStore::Impl::open_optional_text(const detail::Statement& row,
                                                                              int column) const {
  if (row.is_null(column)) return std::optional<std::string>();
  auto text = open_text(row.blob(column));
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

SecureStore::SecureStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecureStore::SecureStore(SecureStore&&) noexcept = default;
SecureStore& SecureStore::operator=(SecureStore&&) noexcept = default;
SecureStore::~SecureStore() = default;

StoreResult<SecureStore> SecureStore::open_in_data_dir(const std::filesystem::path& data_dir, const MasterKey& key,
                                                       int give_up_fd) {
  try {
    return open(data_dir / "journal.sqlite", key, give_up_fd);
  } catch (...) {
    return StoreError::Database;
  }
}

StoreResult<SecureStore> SecureStore::open(const std::filesystem::path& path, const MasterKey& master_key,
                                           int give_up_fd) {
  // Wiped on every way out; the store keeps its own copy.
  struct KeyCopy {
    detail::Key bytes{};
    ~KeyCopy() { ::sodium_memzero(bytes.data(), bytes.size()); }
  } key;
  try {
    // SQLite cannot take a name with a NUL byte; refuse it before anything
    // is created under a shortened name.
    if (path.native().find('\0') != std::string::npos) return StoreError::Database;
    if (const auto parent = path.parent_path(); !parent.empty()) {
      if (create_private_directories(parent)) return StoreError::Io;
    }
    if (content_only_in_log(path)) return StoreError::Database;
    JournalFiles files;
    if (!files.prepare(path)) return StoreError::Database;
    // Until the key is proved a signal ends SQLite's reads too (its pass
    // over a large log at the first read takes no other), and the start
    // ends as a proof given up does. Made before the connection, so that it
    // still holds while a connection left unproved closes.
    detail::ReadsEndOnGiveUp reads_end(give_up_fd);
    const auto unless_given_up = [&](StoreError e) { return reads_end.ended() ? StoreError::KeyUnavailable : e; };
    auto connection = detail::Connection::open(path);
    if (!connection) return unless_given_up(connection.error());
    if (!files.companions_are_files(connection->file_name())) return StoreError::Database;
    // Every write would fail later; the journal is refused now instead.
    if (connection->read_only()) return StoreError::Database;
    if (auto r = connection->exec(kConnectionSettings); !r) return unless_given_up(r.error());
    const auto bytes = master_key.bytes();
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    // Nothing is written under a key that is not proved: the proof reads
    // the journal as it is, in whatever layout, before any migration.
    auto proof = detail::prove_key(*connection, key.bytes, give_up_fd);
    if (!proof) return unless_given_up(proof.error());
    std::string damaged_copy;
    SalvageDeferred deferred;
    // A journal cut short: SQLite adds to a table through its last leaf,
    // which the cut may have taken, so its rows go to a new journal. Where
    // that cannot be made now the journal is opened as it is, and reads as
    // before.
    const detail::CutFound cut = detail::find_cut(path);
    if (cut.maybe) deferred.why = SalvageDeferred::Why::LogHoldsWrites;
    if (cut.unclear) deferred.why = SalvageDeferred::Why::RecordUnclear;
    if (cut.due) {
      if (auto blocked = detail::salvage_blocked(path, *cut.size)) {
        deferred = *blocked;
      } else {
        // Whatever kind of page the cut took (a table's, an index's, the
        // free list's, the end of a value), the rows are copied from what
        // it left: an index or free list SQLite cannot read fails later
        // writes as surely as a table's leaf.
        auto salvaged = detail::write_salvage(*connection, path, cut.cut, key.bytes, give_up_fd, &make_tables);
        if (!salvaged && salvaged.error() == StoreError::KeyUnavailable) return StoreError::KeyUnavailable;
        if (!salvaged) {
          deferred.why = SalvageDeferred::Why::WriteFailed;
        } else {
          *connection = detail::Connection();
          auto kept = detail::put_salvage_in_place(path);
          if (kept) damaged_copy = std::move(*kept);
          else deferred.why = SalvageDeferred::Why::WriteFailed;
          connection = detail::Connection::open(path);
          if (!connection) return unless_given_up(connection.error());
          if (!files.companions_are_files(connection->file_name())) return StoreError::Database;
          if (connection->read_only()) return StoreError::Database;
          if (auto r = connection->exec(kConnectionSettings); !r) return unless_given_up(r.error());
          proof = detail::prove_key(*connection, key.bytes, give_up_fd);
          if (!proof) return unless_given_up(proof.error());
        }
      }
    }
    // A cut left as it is stays known until it is salvaged, whatever is
    // written meanwhile.
    if (damaged_copy.empty() && cut.size && cut.size->shorter())
      detail::remember_cut(*connection, path, *cut.size, cut.cut);
    // A signal still ends the writes of the start: each is one statement or
    // one transaction, which a failed read rolls back whole, and the next
    // start makes the schema current from wherever this one stopped.
    if (auto r = connection->exec(kDurableWrites); !r) return unless_given_up(r.error());
    if (auto r = connection->exec(kLogMode); !r) return unless_given_up(r.error());
    if (auto r = make_tables(*connection); !r) return unless_given_up(r.error());
    if (auto r = detail::record_key_check(*connection, key.bytes, *proof); !r) return unless_given_up(r.error());
    if (reads_end.ended()) return StoreError::KeyUnavailable;
    reads_end.release();
    auto reader = detail::Connection::open(path, detail::Connection::Mode::Reader);
    if (!reader) return reader.error();
    auto impl = std::make_unique<Impl>(key.bytes, std::move(*connection), std::move(*reader));
    impl->damaged_copy = std::move(damaged_copy);
    impl->salvage_deferred = deferred;
    return SecureStore(std::move(impl));
  } catch (...) {
    return StoreError::Database;
  }
}

const std::string& SecureStore::kept_damaged_journal() const {
  static const std::string none;
  return impl_ ? impl_->damaged_copy : none;
}

const SalvageDeferred& SecureStore::salvage_deferred() const {
  static const SalvageDeferred none;
  return impl_ ? impl_->salvage_deferred : none;
}

StoreResult<Bytes> SecureStore::encrypt(ByteView plaintext) const {
  if (!impl_) return StoreError::Encrypt;
  return impl_->seal(plaintext);
}

StoreResult<Bytes> SecureStore::decrypt(ByteView sealed) const {
  if (!impl_) return StoreError::Decrypt;
  return detail::open(impl_->key, sealed);
}

}  // namespace secure_store
