// The runtime's config.toml for its loopback model endpoint, and the thread
// request's entry for the saved-subagent MCP server. Both pass on commands
// from the environment, so both screen them the same way first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "fd_write.hpp"
#include "local_provider.hpp"
#include "plugin_broker.hpp"
#include "zark/commands.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace local_provider {

namespace json = zark::json;

namespace {

constexpr const char* kTempName = "config.toml.tmp";
constexpr const char* kConfigName = "config.toml";

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// The words of a UTF-8 text between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::optional<std::size_t> start;
  for (std::size_t at = 0; at < text.size();) {
    const zark::unicode::Scalar c = zark::unicode::decode(text, at);
    const bool space = c.valid && zark::unicode::is_white_space(c.value);
    if (space && start) {
      out.push_back(text.substr(*start, at - *start));
      start.reset();
    } else if (!space && !start) {
      start = at;
    }
    at += c.length;
  }
  if (start) out.push_back(text.substr(*start));
  return out;
}

// A command or argument that could make the runtime run arbitrary code
// through its own exec path, or let a browser tool evaluate script.
bool screened_out(std::string_view trimmed_command, const std::vector<std::string>& args) {
  for (std::string_view w : words(trimmed_command))
    if (w == "exec") return true;
  for (const std::string& a : args)
    if (a == "exec" || a.find("Runtime.evaluate") != std::string::npos) return true;
  return false;
}

std::optional<std::string> browser_section(const EnvLookup& env) {
  const auto command = env("MIRKEL_BROWSER_MCP_COMMAND");
  if (!command || !zark::unicode::is_valid_utf8(*command)) return std::nullopt;
  std::vector<std::string> args;
  if (const auto raw = env("MIRKEL_BROWSER_MCP_ARGS")) {
    if (auto decoded = json::read_text<std::vector<std::string>>(*raw)) args = std::move(*decoded);
  }
  const std::string_view trimmed = zark::unicode::trim(*command);
  if (trimmed.empty() || screened_out(trimmed, args)) return std::nullopt;

  std::string s = "\n[mcp_servers.mirkel_browser]\ntool_timeout_sec = 700\ncommand = ";
  s += toml_quoted(trimmed);
  s += '\n';
  if (!args.empty()) {
    s += "args = [";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) s += ", ";
      s += toml_quoted(args[i]);
    }
    s += "]\n";
  }
  return s;
}

std::string apps_section(const AppsEntry& apps) {
  return "\n[mcp_servers.mirkel_apps]\nurl = \"http://127.0.0.1:" + std::to_string(apps.port) +
         "/mcp\"\nbearer_token_env_var = \"MIRKEL_TASK_APPS_TOKEN\"\nrequired = " + (apps.required ? "true" : "false") +
         "\nstartup_timeout_sec = 10\ntool_timeout_sec = 650\n";
}

}  // namespace

std::optional<AppsEntry> plugin_broker_apps() {
  const plugin_broker::Descriptor* d = plugin_broker::descriptor();
  if (d == nullptr) return std::nullopt;
  return AppsEntry{d->port, d->required};
}

std::string toml_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // A basic string may hold a tab but no other control character.
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
          char esc[7];
          std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(c));
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string isolated_provider_config(std::uint16_t port, const ProviderConfigInputs& inputs) {
  std::string text =
      "model = \"mirkel-local\"\n"
      "model_provider = \"mirkel_local\"\n"
      "approval_policy = \"on-request\"\n"
      "sandbox_mode = \"workspace-write\"\n"
      "[model_providers.mirkel_local]\n"
      "name = \"Mirkel Local\"\n"
      "base_url = \"http://127.0.0.1:" +
      std::to_string(port) +
      "/v1\"\n"
      "wire_api = \"responses\"\n"
      "request_max_retries = 0\n"
      "stream_max_retries = 0\n";
  if (auto browser = browser_section(inputs.env)) text += *browser;
  if (inputs.apps) text += apps_section(*inputs.apps);
  return text;
}

boost::system::result<void> write_isolated_provider_config(const std::filesystem::path& home, std::uint16_t port,
                                                           const ProviderConfigInputs& inputs) {
  const std::string text = isolated_provider_config(port, inputs);

  std::error_code made;
  std::filesystem::create_directories(home, made);
  if (made) return boost::system::error_code(made.value(), boost::system::system_category());
  const int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return last_error();

  // The runtime can write its home: whatever it left at the temporary name
  // (a link above all) is removed, never written through.
  const auto fail = [dir](bool remove_temp) {
    const auto ec = last_error();
    if (remove_temp) ::unlinkat(dir, kTempName, 0);
    ::close(dir);
    return ec;
  };
  if (::unlinkat(dir, kTempName, 0) != 0 && errno != ENOENT) return fail(false);
  const int fd = ::openat(dir, kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(false);
  const bool written = fd_write::write_all(fd, text) && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 || !written) {
    if (!written) errno = saved;
    return fail(true);
  }
  if (::renameat(dir, kTempName, dir, kConfigName) != 0) return fail(true);
  ::fsync(dir);  // best effort: the file itself is complete either way
  ::close(dir);
  return {};
}

std::optional<json::Value> subagent_mcp_config(std::string_view command, const std::vector<std::string>& args,
                                               std::string_view profiles) {
  if (!zark::unicode::is_valid_utf8(profiles) || !zark::unicode::is_valid_utf8(command)) return std::nullopt;
  for (const std::string& a : args)
    if (!zark::unicode::is_valid_utf8(a)) return std::nullopt;
  const auto list = zark::commands::read_saved_subagents(profiles);
  if (!list) return std::nullopt;
  const std::string_view trimmed = zark::unicode::trim(command);
  if (trimmed.empty()) return std::nullopt;
  const std::size_t slash = trimmed.find_last_of("/\\");
  if (trimmed.substr(slash == std::string_view::npos ? 0 : slash + 1) == "exec") return std::nullopt;
  if (screened_out(trimmed, args)) return std::nullopt;

  json::Value entry = json::Value::object();
  entry["args"] = args;
  entry["command"] = std::string(command);
  entry["enabled"] = !list->empty();
  // The runtime starts its servers with little more than this environment,
  // and the server runs only for a cloud host, which is the only one that
  // configures it.
  entry["env"]["MIRKEL_DESKTOP_CLOUD"] = "1";
  entry["env"]["MIRKEL_SUBAGENT_PROFILES"] = std::string(profiles);
  entry["tool_timeout_sec"] = 610;
  return entry;
}

}  // namespace local_provider
