/*
 * Tests how the adapter pins the external runtime executable: the embedded manifests, digest
 * lookup, file hashing, and verification of a file against both the manifest pin and the
 * compiled-in pin. It also covers the order in which install locations are searched and a few
 * start-up values. TempDir gives each test its own directory of real files, links, folders and an
 * unreadable file. Lookup cases rebuild the directory layout before each case and pass a PinSearch
 * holding the override, host executable and working directory, so the search runs without the
 * process environment. Only ProcessLookupReadsTheOverride sets the real environment variable, and
 * it unsets it afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = zark::json;
using adapter::AdapterError;

// Expected hex digests of empty content, "abc" and one million 'a' bytes, as paired in
// FileDigestsAcrossPieces.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kMillionASha256 = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Makes a directory that is unique per process (by pid) and per instance (by an atomic counter),
// and deletes it on destruction. The destructor first adds the owner's permissions back to the
// directory, then removes it, using error_code overloads so it cannot throw.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("adapter-pin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates parent folders, then writes the bytes exactly in binary mode, replacing any earlier
// content. Empty content leaves a zero-length file.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Builds a minimal manifest that has only the linux-x64 binarySha256 slot. The slot may hold any
// JSON value, so non-string digests can be tested.
json::Value manifest_with(const json::Value& digest) {
  json::Value m = json::Value::object();
  m["platforms"]["linux-x64"]["binarySha256"] = digest;
  return m;
}

// Upper-cases ASCII letters only and leaves every other byte unchanged.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ------------------------------------------------------------- manifests

TEST(AdapterPinning, EmbeddedManifestsHoldTheirStructure) {
  const json::Value& m = adapter::manifest_json();
  // manifest_json returns a reference to the same parsed object on every call.
  EXPECT_EQ(&m, &adapter::manifest_json());  // parsed once, shared
  EXPECT_EQ(m.at("runtime"), "codex-app-server");
  EXPECT_EQ(m.at("version"), "0.152.1");
  EXPECT_EQ(m.at("experimentalApi"), false);
  EXPECT_EQ(m.at("listen"), "stdio://");
  EXPECT_TRUE(m.at("sourceTag").is_string());
  struct Entry {
    const char* key;
    const char* triple;
    const char* asset;
    const char* member;
    const char* install;
  };
  const Entry entries[] = {
      {"linux-x64", "x86_64-unknown-linux-musl", "codex-app-server-x86_64-unknown-linux-musl.tar.gz",
       "codex-app-server-x86_64-unknown-linux-musl", "codex-app-server"},
      {"windows-x64", "x86_64-pc-windows-msvc", "codex-app-server-x86_64-pc-windows-msvc.exe.zip",
       "codex-app-server-x86_64-pc-windows-msvc.exe", "codex-app-server.exe"},
      {"macos-arm64", "aarch64-apple-darwin", "codex-app-server-aarch64-apple-darwin.tar.gz",
       "codex-app-server-aarch64-apple-darwin", "codex-app-server"},
  };
  // Exactly three platforms, so an added or dropped entry fails here.
  ASSERT_EQ(m.at("platforms").size(), 3u);
  for (const auto& e : entries) {
    const json::Value& p = m.at("platforms").at(e.key);
    EXPECT_EQ(p.at("triple"), e.triple);
    EXPECT_EQ(p.at("asset"), e.asset);
    EXPECT_EQ(p.at("binaryMember"), e.member);
    EXPECT_EQ(p.at("installName"), e.install);
    EXPECT_TRUE(p.at("url").is_string());
    // Both digests must be 64 characters long, the hex length of a SHA-256 digest.
    for (const char* digest : {"tarballSha256", "binarySha256"})
      EXPECT_EQ(p.at(digest).get<std::string>().size(), 64u) << e.key << " " << digest;
  }

  // The two pins of the build agree, or no runtime could ever start.
  const auto expected = adapter::expected_pinned_sha256(adapter::kPlatformKey);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*expected, adapter::compiled_pinned_sha256());
  // The compiled-in pin must be lowercase hex only, because verification compares it as given and
  // an upper-case compiled pin fails.
  EXPECT_EQ(adapter::compiled_pinned_sha256().find_first_not_of("0123456789abcdef"), std::string_view::npos);

  // The sandbox helper's manifest is embedded as text and parsed here separately from the runtime
  // manifest.
  auto bwrap = json::parse(adapter::embedded_bwrap_manifest());
  ASSERT_TRUE(bwrap.has_value());
  const json::Value b = json::to_value(*bwrap);
  EXPECT_EQ(b.at("asset"), "bwrap-x86_64-unknown-linux-musl.tar.gz");
  EXPECT_EQ(b.at("member"), "bwrap-x86_64-unknown-linux-musl");
  for (const char* key : {"version", "url", "source"}) EXPECT_TRUE(b.at(key).is_string()) << key;
  for (const char* key : {"archiveSha256", "binarySha256"}) EXPECT_EQ(b.at(key).get<std::string>().size(), 64u);
}

// The digest is read from platforms, then the platform key, then binarySha256, and lowercased. Its
// length is not checked here. A non-string value, or any missing or non-object level, gives
// nullopt.
TEST(AdapterPinning, ExpectedDigestIsLookedUpAndLowercased) {
  const std::string mixed = "ABCdef" + std::string(58, '0');
  struct Case {
    const char* name;
    json::Value manifest;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"lowercased", manifest_with(mixed), "abcdef" + std::string(58, '0')},
      {"any length", manifest_with("XY"), "xy"},
      {"number", manifest_with(7), std::nullopt},
      {"null", manifest_with(nullptr), std::nullopt},
      {"no digest", json::Value::parse(R"({"platforms":{"linux-x64":{}}})"), std::nullopt},
      {"no platform", json::Value::parse(R"({"platforms":{"macos-arm64":{"binarySha256":"aa"}}})"), std::nullopt},
      {"platform not an object", json::Value::parse(R"({"platforms":{"linux-x64":"aa"}})"), std::nullopt},
      {"no platforms", json::Value::parse(R"({"binarySha256":"aa"})"), std::nullopt},
      {"not an object", json::Value::parse("[1]"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter::expected_pinned_sha256("linux-x64", c.manifest), c.want) << c.name;
}

// ----------------------------------------------------------- verification

TEST(AdapterPinning, FileDigestsAcrossPieces) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  };
  // One million bytes read in 65,536-byte pieces is 15 full pieces (983,040 bytes) plus a final
  // piece of 16,960 bytes.
  const Case cases[] = {
      {"", kEmptySha256},
      {"abc", kAbcSha256},
      {std::string(1'000'000, 'a'), kMillionASha256},  // many 64 KiB pieces and a short last one
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "f";
    write_file(file, c.content);
    auto got = adapter::sha256_file_hex(file);
    ASSERT_TRUE(got.has_value()) << c.content.size();
    EXPECT_EQ(*got, c.digest);
  }
  // Missing, and a directory (it opens, but reading fails).
  for (const fs::path& p : {dir.path() / "missing", dir.path()}) {
    auto got = adapter::sha256_file_hex(p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error(), AdapterError::Spawn);
  }
}

TEST(AdapterPinning, VerificationTable) {
  TempDir dir;
  const fs::path good = dir.path() / "good";
  write_file(good, "the pinned runtime");
  // The pin is computed from the file itself, so the table needs no fixed digest.
  const std::string digest = *adapter::sha256_file_hex(good);
  const fs::path other = dir.path() / "other";
  write_file(other, "another runtime");
  const fs::path empty = dir.path() / "empty";
  write_file(empty, "");
  const fs::path link = dir.path() / "link";
  fs::create_symlink(good, link);
  const fs::path dangling = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "nowhere", dangling);
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  const fs::path unreadable = dir.path() / "unreadable";
  write_file(unreadable, "the pinned runtime");
  // With permissions cleared, opening fails for ordinary users. root ignores permission bits, so
  // the expected result below depends on the effective user.
  fs::permissions(unreadable, fs::perms::none);
  const bool root = ::geteuid() == 0;

  const std::string short_digest = digest.substr(0, 63);
  struct Case {
    const char* name;
    fs::path path;
    json::Value manifest;
    std::string compiled;
    std::optional<AdapterError> want;  // none: verified
  };
  // The manifest pin is lowercased but the compiled pin is not, so only the upper-case compiled
  // pin fails. Both pins must agree with each other and with the file's hash, or the result is
  // Integrity. 63-digit pins are refused even when they agree. A missing manifest entry, missing
  // file, dangling link, directory or unreadable file gives Spawn.
  const std::vector<Case> cases = {
      {"matching file", good, manifest_with(digest), digest, std::nullopt},
      {"link to a matching file", link, manifest_with(digest), digest, std::nullopt},
      {"manifest digest in upper case", good, manifest_with(upper(digest)), digest, std::nullopt},
      {"compiled digest in upper case", good, manifest_with(digest), upper(digest), AdapterError::Integrity},
      {"different file", other, manifest_with(digest), digest, AdapterError::Integrity},
      {"empty file", empty, manifest_with(digest), digest, AdapterError::Integrity},
      {"manifest and compiled differ", good, manifest_with(digest), std::string(64, 'a'), AdapterError::Integrity},
      {"63-digit pins", good, manifest_with(short_digest), short_digest, AdapterError::Integrity},
      {"no digest for the platform", good, json::Value::parse(R"({"platforms":{}})"), digest, AdapterError::Spawn},
      {"missing file", dir.path() / "missing", manifest_with(digest), digest, AdapterError::Spawn},
      {"dangling link", dangling, manifest_with(digest), digest, AdapterError::Spawn},
      {"directory", folder, manifest_with(digest), digest, AdapterError::Spawn},
      {"unreadable file", unreadable, manifest_with(digest), digest,
       root ? std::nullopt : std::optional<AdapterError>(AdapterError::Spawn)},
  };
  for (const auto& c : cases) {
    auto got = adapter::verify_pinned_exe(c.path, c.manifest, c.compiled);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << adapter::error_word(got.error());
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    }
  }

  // The embedded pin refuses a file that is not the release's.
  auto embedded = adapter::verify_pinned_exe(good);
  ASSERT_FALSE(embedded.has_value());
  EXPECT_EQ(embedded.error(), AdapterError::Integrity);

  // The file comes back open, and it and its stamp are the file that was
  // hashed (through the link).
  auto verified = adapter::verify_pinned_file(link, manifest_with(digest), digest);
  ASSERT_TRUE(verified.has_value());
  struct stat st, held;
  ASSERT_EQ(::stat(good.c_str(), &st), 0);
  ASSERT_EQ(::fstat(verified->fd.get(), &held), 0);
  EXPECT_EQ(held.st_ino, st.st_ino);
  EXPECT_EQ(verified->stamp.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(verified->stamp.size, static_cast<std::uint64_t>(st.st_size));
  // Close-on-exec must be set so that child processes do not inherit the descriptor.
  EXPECT_EQ(::fcntl(verified->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// ----------------------------------------------------------------- lookup

TEST(AdapterPinning, LookupOrder) {
  TempDir dir;
  const fs::path root = dir.path();
  // The relative install path that the ancestor walk looks for under each directory.
  const std::string rel(adapter::kRelativeInstallPath);
  // Layout: bin/ holds the host (and sometimes a runtime beside it); the
  // walk finds runtimes below ancestors of bin/ or of work/.
  const fs::path host = root / "top" / "mid" / "bin" / "host";
  const fs::path bin = host.parent_path();
  const fs::path work = root / "elsewhere" / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  write_file(host, "host");
  const fs::path beside = bin / "codex-app-server";
  const fs::path two_up = root / "top" / rel;           // above bin's parent
  const fs::path above_work = root / "elsewhere" / rel;  // above the working directory
  const fs::path dir_named = root / "top" / "mid" / rel;
  const fs::path target = root / "real-runtime";
  write_file(target, "runtime");
  const fs::path override_file = root / "named runtime";
  write_file(override_file, "runtime");

  // Each flag places one runtime candidate. link_two_up makes the two-levels-up candidate a
  // symlink to a real file.
  struct Layout {
    bool beside = false, two_up = false, above_work = false, dir_named = false, link_two_up = false;
  };
  // Removes every candidate first, ignoring errors, so each case starts from only its own layout.
  auto apply = [&](const Layout& l) {
    std::error_code ec;
    for (const fs::path& p : {beside, two_up, above_work, dir_named}) fs::remove_all(p, ec);
    if (l.beside) write_file(beside, "runtime");
    if (l.two_up) write_file(two_up, "runtime");
    if (l.link_two_up) {
      fs::create_directories(two_up.parent_path());
      fs::create_symlink(target, two_up);
    }
    if (l.above_work) write_file(above_work, "runtime");
    if (l.dir_named) fs::create_directories(dir_named);
  };

  struct Case {
    const char* name;
    Layout layout;
    std::optional<std::string> override_value;
    bool has_executable;
    std::optional<fs::path> want;
  };
  const std::string padded = "  \t" + override_file.string() + " \n";
  // The expected order is the override first, then the file beside the executable, then the walk
  // up from the executable's folder, then the walk up from the working directory. Without an
  // executable, only the working-directory walk runs. An override is trimmed and ignored if blank,
  // empty or not UTF-8. An override naming a directory or nothing gives nullopt, with no fallback.
  // A directory at the install name is skipped.
  const std::vector<Case> cases = {
      {"beside the executable", {.beside = true, .two_up = true}, std::nullopt, true, beside},
      {"two levels up", {.two_up = true, .above_work = true}, std::nullopt, true, two_up},
      {"above the working directory", {.above_work = true}, std::nullopt, true, above_work},
      {"no executable: working directory only", {.beside = true, .above_work = true}, std::nullopt, false,
       above_work},
      {"directory of the install name skipped", {.two_up = true, .dir_named = true}, std::nullopt, true, two_up},
      {"link to a file accepted", {.link_two_up = true}, std::nullopt, true, two_up},
      {"nothing anywhere", {}, std::nullopt, true, std::nullopt},
      {"override trimmed", {.beside = true}, padded, true, override_file},
      {"blank override ignored", {.beside = true}, std::string(" \t "), true, beside},
      {"empty override ignored", {.beside = true}, std::string(), true, beside},
      {"override not UTF-8 ignored", {.beside = true}, std::string("\xff\xfe"), true, beside},
      {"override naming a directory", {.beside = true, .two_up = true}, root.string(), true, std::nullopt},
      {"override naming nothing", {.beside = true}, (root / "missing").string(), true, std::nullopt},
  };
  for (const auto& c : cases) {
    apply(c.layout);
    // A fresh PinSearch per case, so values from an earlier case never carry over.
    adapter::PinSearch where;
    where.override_value = c.override_value;
    if (c.has_executable) where.executable = host;
    where.working_dir = work;
    EXPECT_EQ(adapter::find_pinned_app_server(where), c.want) << c.name;
  }

  // Walking with no start finds nothing. Starting from bin or from top/ both reach the same two-up
  // runtime.
  EXPECT_EQ(adapter::walk_ancestors_for_pin(std::nullopt), std::nullopt);
  apply({.two_up = true});
  EXPECT_EQ(adapter::walk_ancestors_for_pin(bin), two_up);
  EXPECT_EQ(adapter::walk_ancestors_for_pin(root / "top"), two_up);
}

// The override variable is set to a directory, which makes the no-argument lookup below give
// nullopt.
TEST(AdapterPinning, ProcessLookupReadsTheOverride) {
  TempDir dir;
  ASSERT_EQ(::setenv("MIRKEL_CODEX_APP_SERVER", dir.path().c_str(), 1), 0);
  const adapter::PinSearch where = adapter::PinSearch::from_process();
  EXPECT_EQ(where.override_value, dir.path().string());
  ASSERT_TRUE(where.executable);
  std::error_code ec;
  // fs::equivalent compares the files themselves, so it does not matter how the executable path
  // was spelled.
  EXPECT_TRUE(fs::equivalent(*where.executable, "/proc/self/exe", ec)) << ec.message();
  EXPECT_EQ(where.working_dir, fs::current_path());
  // A directory as the override finds nothing, whatever else is around.
  EXPECT_EQ(adapter::find_pinned_app_server(), std::nullopt);
  ::unsetenv("MIRKEL_CODEX_APP_SERVER");
  // After unsetenv, the override is absent rather than an empty string.
  EXPECT_FALSE(adapter::PinSearch::from_process().override_value);
}

// ---------------------------------------------------------- small pieces

TEST(AdapterPinning, RuntimeFoldersAndStartValues) {
  // Both folders are data/runtime/<kind>/<id>.
  const fs::path data = "/data/host";
  EXPECT_EQ(adapter::runtime_home_dir(data, "s-1"), fs::path("/data/host/runtime/codex-home/s-1"));
  EXPECT_EQ(adapter::runtime_workspace_dir(data, "s-1"), fs::path("/data/host/runtime/workspace/s-1"));
  // The id must be a single plain component: empty, ".", "..", a slash, an absolute path or an
  // embedded NUL each give nullopt for both folders.
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("/etc"), std::string_view("../x"),
                              std::string_view("a\0b", 3)}) {
    EXPECT_EQ(adapter::runtime_home_dir(data, id), std::nullopt) << id;
    EXPECT_EQ(adapter::runtime_workspace_dir(data, id), std::nullopt) << id;
  }

  EXPECT_EQ(adapter::pinned_stdio_args(), (std::vector<std::string>{"--listen", "stdio://"}));
  // The exact serialized text is compared, so key order and spacing both count.
  EXPECT_EQ(json::to_text(adapter::initialize_params()),
            R"({"capabilities":{"experimentalApi":false},)"
            R"("clientInfo":{"name":"mirkel-agent-host","title":"Mirkel Desktop","version":"0.1.0"}})");
}

}  // namespace
