#include <sodium.h>

#include <system_error>

#include "sealing.hpp"
#include "store_impl.hpp"
#include "zark/ids.hpp"
#include "zark/json.hpp"

namespace secure_store {

namespace {

// The whole schema, made current by running it on every open: existing
// tables are left as they are; the two checks after it handle older files.
constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = FULL;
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

}  // namespace

std::filesystem::path default_data_dir(const Environment& env) {
  constexpr const char* kName = "mirkel-agent-host";
  try {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && detail::valid_utf8(*xdg)) return std::filesystem::path(*xdg) / kName;
    if (auto home = env("HOME"); home && detail::valid_utf8(*home))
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

SecureStore::Impl::Impl(const MasterKey& master_key, detail::Connection&& conn) : connection(std::move(conn)) {
  const auto bytes = master_key.bytes();
  std::copy(bytes.begin(), bytes.end(), key.begin());
}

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

StoreResult<SecureStore> SecureStore::open_in_data_dir(const std::filesystem::path& data_dir, const MasterKey& key) {
  try {
    return open(data_dir / "journal.sqlite", key);
  } catch (...) {
    return StoreError::Database;
  }
}

StoreResult<SecureStore> SecureStore::open(const std::filesystem::path& path, const MasterKey& key) {
  try {
    // SQLite cannot take a name with a NUL byte; refuse it before anything
    // is created under a shortened name.
    if (path.native().find('\0') != std::string::npos) return StoreError::Database;
    if (const auto parent = path.parent_path(); !parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return StoreError::Io;
    }
    auto connection = detail::Connection::open(path);
    if (!connection) return connection.error();
    if (auto r = connection->exec(kSchema); !r) return r.error();
    if (auto r = add_turn_upstream_thread_column(*connection); !r) return r.error();
    if (auto r = recovery_changes::migrate_schema(*connection); !r) return r.error();
    return SecureStore(std::make_unique<Impl>(key, std::move(*connection)));
  } catch (...) {
    return StoreError::Database;
  }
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
