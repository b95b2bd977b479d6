// Reads of files that the runtime wrote during a turn, confined to the turn's
// task folder. The folder's identity is pinned when the turn starts; each read
// walks from "/" one name at a time without following links and checks that
// it reached the pinned folder. Every refusal is an absent result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace result_snapshot {

// Device and inode of a canonical task folder.
struct GrantRootIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const GrantRootIdentity&) const = default;
};

struct TextSnapshot {
  std::string text;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

struct BinarySnapshot {
  std::string bytes;
  std::string mime_type;
};

// Largest file that `binary_snapshot` returns.
inline constexpr std::uint64_t kMaxBinaryBytes = 32 * 1024 * 1024;
// Longest output relative path, in bytes.
inline constexpr std::size_t kMaxRelativePathBytes = 240;

// The identity of `folder`, which must already be written in canonical form
// (a trailing separator or a repeated one is tolerated) and be a directory.
std::optional<GrantRootIdentity> grant_root_identity(const std::filesystem::path& folder);

// The path below the task folder, components joined by "/": 1 to 240 bytes of
// UTF-8 without "..", a leading ".", or any of \ : % ? # and control characters.
std::optional<std::string> relative_output_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The bytes of a regular, single-linked, non-empty file of at most `limit`
// bytes inside the pinned task folder, unchanged during the read.
std::optional<std::string> file_snapshot(const std::filesystem::path& root, const std::filesystem::path& path,
                                         const std::optional<GrantRootIdentity>& identity, std::uint64_t limit);

// A file with one of the text extensions (md, js, txt, csv, htm, css, html,
// json, any ASCII case) holding UTF-8 without NUL bytes.
std::optional<TextSnapshot> text_snapshot(const std::filesystem::path& root, const std::filesystem::path& path,
                                          const std::optional<GrantRootIdentity>& identity, std::uint64_t limit);

// A published document or image: the path must be relative and in its joined
// form, its extension one of the known MIME types, its size at most 32 MiB.
std::optional<BinarySnapshot> binary_snapshot(const std::filesystem::path& root,
                                              const std::filesystem::path& relative_path,
                                              const std::optional<GrantRootIdentity>& identity);

}  // namespace result_snapshot
