// The pinned runtime of the end-to-end tests. A test build of the host pins
// this program's own digest, so the host starts it exactly as it would start
// the real runtime: "--listen" "stdio://", a cleared environment, its home in
// CODEX_HOME holding the config.toml that names the loopback model endpoint.
//
// It answers the runtime's JSON-RPC lines (no "jsonrpc" member, one object a
// line) well enough for the host: initialize, thread/start, thread/resume,
// turn/start and turn/interrupt, and it reports a turn as the real runtime
// does: "turn/started", the agent message as "item/started",
// "item/agentMessage/delta" and "item/completed", then "turn/completed". It
// can also ask the host: a command approval or a user question, whose answer
// (whatever it is) ends the turn with the message "done". It starts the stdio
// MCP servers of its thread's configuration as the real runtime does: the
// entry's command and arguments, and nothing in the environment but the
// entry's "env". It asks the host before each tool call (an elicitation), as
// the real runtime does under the approval policy "untrusted".
//
// Words in the turn input steer it; the first word found in the table below
// decides the turn, and input without one gets kDefaultMessage. To teach it a
// new trick, add a row to kWords. Every turn it starts leaves a file
// "turn-N" in its home (CODEX_HOME), as the real runtime keeps its sessions
// there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

constexpr std::string_view kDefaultMessage = "Hello from the pinned test runtime.";
constexpr int kModelTimeoutSeconds = 30;
constexpr int kToolTimeoutSeconds = 60;
// What the real runtime tells its model when the client declines a tool call.
constexpr std::string_view kToolRejected = "user rejected MCP tool call";
// The one message of a runtime that exits leaving a child behind.
constexpr std::string_view kLeavingChild = "Started a server; leaving it running.";
// Set by "outlive-input": the runtime does not end when its input does.
bool outlive_input = false;

// ------------------------------------------------------------- output

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send(const json& message) { write_all(STDOUT_FILENO, message.dump() + "\n"); }

void reply(const json& id, json result) { send({{"id", id}, {"result", std::move(result)}}); }

void notify(std::string_view method, json params) {
  send({{"method", std::string(method)}, {"params", std::move(params)}});
}

// ------------------------------------------------------------- config.toml

// What the runtime takes from its configuration: the model and the base URL
// of the chosen provider.
struct ModelConfig {
  std::string model;
  std::string base_url;
};

// A TOML basic string's content, or none for anything else.
std::optional<std::string> toml_string(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;  // the host writes no other escape into these keys
    }
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Only the flat `key = "text"` lines are read: that is all the model needs.
std::optional<ModelConfig> read_model_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string section, provider, line;
  ModelConfig config;
  std::vector<std::pair<std::string, std::string>> base_urls;  // provider -> base_url
  while (std::getline(in, line)) {
    const std::string_view l = trimmed(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      section = std::string(trimmed(l.substr(1, l.find(']') - 1)));
      continue;
    }
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trimmed(l.substr(0, eq)));
    const auto value = toml_string(trimmed(l.substr(eq + 1)));
    if (!value) continue;
    if (section.empty() && key == "model") config.model = *value;
    if (section.empty() && key == "model_provider") provider = *value;
    if (section.starts_with("model_providers.") && key == "base_url")
      base_urls.emplace_back(section.substr(16), *value);
  }
  for (const auto& [name, url] : base_urls)
    if (name == provider) config.base_url = url;
  if (config.model.empty() || config.base_url.empty()) return std::nullopt;
  return config;
}

// ------------------------------------------------------------- the model

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // the base URL's path, without a trailing slash
};

std::optional<Endpoint> parse_base_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  Endpoint e;
  e.path = slash == std::string_view::npos ? "" : std::string(url.substr(slash));
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  e.host = std::string(authority.substr(0, colon));
  if (e.host == "localhost") e.host = "127.0.0.1";
  const int port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

// One HTTP/1.1 POST; the whole response (the endpoint closes after it), or
// none with what went wrong in `why`, so that a failed turn names it.
std::optional<std::string> http_post(const Endpoint& e, const std::string& path, const std::string& body,
                                     std::string& why) {
  const auto began = std::chrono::steady_clock::now();
  const auto after = [&](int error) {
    return std::string(error != 0 ? std::strerror(error) : "closed") + " after " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                              .count()) +
           " ms";
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(e.port);
  if (::inet_pton(AF_INET, e.host.c_str(), &addr.sin_addr) != 1) {
    why = "not an IPv4 address";
    return std::nullopt;
  }
  // Written whole as soon as it connects, as the runtime writes its requests.
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + e.host + ":" + std::to_string(e.port) +
                              "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "socket: " + after(errno);
    return std::nullopt;
  }
  timeval limit{kModelTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::optional<std::string> response;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view rest = request;
    bool sent = true;
    while (sent && !rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      sent = n > 0;
      if (sent) rest.remove_prefix(static_cast<std::size_t>(n));
      else why = "send, " + std::to_string(request.size() - rest.size()) + " bytes sent: " + after(n < 0 ? errno : 0);
    }
    std::string got;
    char buf[8192];
    for (;;) {
      const ssize_t n = sent ? ::recv(fd, buf, sizeof buf, 0) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 && got.empty()) why = "no answer: " + after(0);
        else if (n == 0) response = std::move(got);
        else if (sent) why = "receive, " + std::to_string(got.size()) + " bytes received: " + after(errno);
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    why = "connect: " + after(errno);
  }
  ::close(fd);
  return response;
}

// The assistant text of a responses event stream: its text deltas, or the
// finished text when no delta came.
std::optional<std::string> answer_of_event_stream(std::string_view body) {
  std::string deltas, done;
  std::istringstream lines{std::string(body)};
  std::string line;
  while (std::getline(lines, line)) {
    const std::string_view l = trimmed(line);
    if (!l.starts_with("data:")) continue;
    const json event = json::parse(trimmed(l.substr(5)), nullptr, false);
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) continue;
    const std::string& type = event["type"].get_ref<const std::string&>();
    if (type == "response.output_text.delta" && event.value("delta", json()).is_string())
      deltas += event["delta"].get<std::string>();
    if (type == "response.output_text.done" && event.value("text", json()).is_string())
      done = event["text"].get<std::string>();
  }
  if (!deltas.empty()) return deltas;
  if (!done.empty()) return done;
  return std::nullopt;
}

// Asks the configured model about `input`, as the runtime asks its provider;
// `pad` more bytes of instructions stand for the conversation and the tools
// that a runtime's request carries. None, with the reason in `why`, when it
// gives no answer.
std::optional<std::string> ask_model(const std::string& input, std::size_t pad, std::string& why) {
  const char* home = std::getenv("CODEX_HOME");
  const auto config = home != nullptr ? read_model_config(std::string(home) + "/config.toml") : std::nullopt;
  const auto endpoint = config ? parse_base_url(config->base_url) : std::nullopt;
  if (!endpoint) {
    why = "no usable model in config.toml";
    return std::nullopt;
  }
  const json request = {
      {"model", config->model},
      {"instructions", "You are the pinned test runtime." + std::string(pad, ' ')},
      {"input", json::array({{{"type", "message"},
                              {"role", "user"},
                              {"content", json::array({{{"type", "input_text"}, {"text", input}}})}}})},
      {"stream", true},
  };
  const auto response = http_post(*endpoint, endpoint->path + "/responses", request.dump(), why);
  if (!response) return std::nullopt;
  const auto head_end = response->find("\r\n\r\n");
  if (!response->starts_with("HTTP/1.1 200") || head_end == std::string::npos) {
    why = "answered " + response->substr(0, std::min(response->find("\r\n"), std::size_t{64}));
    return std::nullopt;
  }
  auto answer = answer_of_event_stream(std::string_view(*response).substr(head_end + 4));
  if (!answer) why = "an answer without text";
  return answer;
}

// ------------------------------------------------------------- MCP servers

// One stdio MCP server of a thread's configuration, one JSON-RPC message a
// line each way.
class McpServer {
 public:
  // Starts `entry` ("command", "args", "env") with exactly the entry's env as
  // the environment; none when it cannot be started.
  static std::unique_ptr<McpServer> start(const json& entry) {
    if (!entry.is_object() || !entry.value("command", json()).is_string()) return nullptr;
    std::vector<std::string> args{entry["command"].get<std::string>()};
    if (entry.value("args", json()).is_array())
      for (const json& a : entry["args"])
        if (a.is_string()) args.push_back(a.get<std::string>());
    std::vector<std::string> env;
    if (entry.value("env", json()).is_object())
      for (const auto& [name, value] : entry["env"].items())
        if (value.is_string()) env.push_back(name + "=" + value.get<std::string>());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::_Exit(5);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    auto server = std::unique_ptr<McpServer>(new McpServer(pid, in[1], out[0], err[0]));
    if (spawned != 0) server->pid_ = -1;
    return server;
  }

  ~McpServer() { stop(); }

  // Sends one request and waits for the message that answers it; none when
  // the server ends or stays silent.
  std::optional<json> request(int id, std::string_view method, json params) {
    if (!send({{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}}))
      return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kToolTimeoutSeconds);
    for (;;) {
      auto line = read_line(until);
      if (!line) return std::nullopt;
      const json message = json::parse(*line, nullptr, false);
      if (message.is_object() && message.value("id", json()) == id) return message;
    }
  }

  bool notify(std::string_view method) { return send({{"jsonrpc", "2.0"}, {"method", std::string(method)}}); }

  // Ends the server (its input closed, then a bounded wait) and gives what it
  // wrote to its standard error.
  std::string stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::usleep(5'000);
      }
      pid_ = -1;
    }
    std::string err;
    if (err_ >= 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
      ::close(err_);
      err_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return err;
  }

 private:
  McpServer(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

  bool send(const json& message) {
    const std::string line = message.dump() + "\n";
    std::string_view bytes = line;
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<std::string> read_line(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buf[8192];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
};

// One tool call of a thread's MCP server: what the model is told, and
// whether the call went through at all.
struct ToolOutcome {
  bool ran = false;
  std::string text;
};

ToolOutcome call_tool(const json& entry, const std::string& tool, const json& arguments) {
  auto server = McpServer::start(entry);
  if (!server) return {false, "the MCP server is not configured"};
  const auto failed = [&](std::string what) {
    std::string err = server->stop();
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return ToolOutcome{false, what + (err.empty() ? std::string() : ": " + err)};
  };
  const json init = {{"capabilities", json::object()},
                     {"clientInfo", {{"name", "mirkel-pinned-test-runtime"}, {"version", "0.1.0"}}},
                     {"protocolVersion", "2024-11-05"}};
  const auto initialized = server->request(1, "initialize", init);
  if (!initialized || !initialized->contains("result")) return failed("the MCP server did not start");
  if (!server->notify("notifications/initialized")) return failed("the MCP server did not start");
  const auto listed = server->request(2, "tools/list", json::object());
  bool offered = false;
  if (listed && listed->contains("result") && (*listed)["result"].value("tools", json()).is_array())
    for (const json& t : (*listed)["result"]["tools"])
      if (t.is_object() && t.value("name", json()) == tool) offered = true;
  if (!offered) return failed("the MCP server offers no tool " + tool);
  const auto called = server->request(3, "tools/call", {{"arguments", arguments}, {"name", tool}});
  if (!called || !called->contains("result")) return failed("the MCP tool call failed");
  const json& result = (*called)["result"];
  std::string text;
  if (result.value("content", json()).is_array())
    for (const json& c : result["content"])
      if (c.is_object() && c.value("text", json()).is_string()) text += c["text"].get<std::string>();
  server->stop();
  return {true, text};
}

// ------------------------------------------------------------- turns

struct Turn {
  std::string thread_id;
  std::string turn_id;
  std::string input;  // the text items of the turn's input, one a line
};

// How a turn ends: with an agent message, failed with an error message, or
// not yet (it waits for "turn/interrupt", or for the host's answer to a
// request it sends).
struct Outcome {
  enum class Kind { Message, Failed, Held, AskApproval, AskQuestion, CallTool, ExitLeavingChild, Leave, RunCommand } kind = Kind::Message;
  std::string text;
  // CallTool: the thread's MCP server, its tool and the call's arguments.
  std::string server;
  std::string tool;
  json arguments;
};

Outcome make_outcome(Outcome::Kind kind, std::string text = {}) {
  Outcome o;
  o.kind = kind;
  o.text = std::move(text);
  return o;
}

Outcome say(std::string text) { return make_outcome(Outcome::Kind::Message, std::move(text)); }

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

bool has_word(const Turn& turn, std::string_view word) {
  for (const std::string& w : words_of(turn.input))
    if (w == word) return true;
  return false;
}

// The word after `word` in the input; empty when there is none.
std::string word_after(const Turn& turn, std::string_view word) {
  const auto words = words_of(turn.input);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == word) return words[i + 1];
  return {};
}

Outcome call(std::string server, std::string tool, json arguments) {
  Outcome o = make_outcome(Outcome::Kind::CallTool);
  o.server = std::move(server);
  o.tool = std::move(tool);
  o.arguments = std::move(arguments);
  return o;
}

// The words that steer a turn, first match wins.
//   run-command  run the rest of the input with /bin/sh -c as a tool's
//              command: its input and output on /dev/null, its error output
//              the runtime's own; say "exit N" with its exit status once it
//              has ended (whatever it left running goes on)
//   ask-model  ask the model named in config.toml (at its base_url) about the
//              input and say its answer; an unreachable or unusable model
//              fails the turn as "model_unavailable"; with "pad N" the
//              request carries N more bytes
//   hold       start the turn and leave it running until interrupted
//   echo-input say the turn's whole input back, byte for byte
//   say-done   say "done"
//   ask-approval  ask the host to approve the command "ls", then say "done"
//   ask-question  ask the host one question (options "A" and "B"), then say "done"
//   use-subagent  call the tool of the saved subagent named "@name" in the
//                 input on the thread's "mirkel_subagents" server, with the
//                 task "say-done", and say the tool's text
//   publish-output  call "publish_output" of the thread's "mirkel_result"
//                 server with the next word as the relative path, and say
//                 the tool's text
//   exit-leaving-child  start the turn, say kLeavingChild, start a child
//                 that keeps the runtime's standard streams (its id in "left-child-pid" in
//                 the home) and exit, as a runtime whose tool started a
//                 server would
//   never-answer  leave "turn/start" unanswered, and every turn after it
//   log-stderr  write 128 lines of 1 KiB to standard error with SIGPIPE at
//                 its default, as a runtime that logs, and say "logged"
//   leave-group-child  start a child that moves to a process group of its
//                 own, then exit; leave-timeout: run "timeout 600 sleep
//                 600" (timeout makes a group of its own), then exit;
//                 leave-daemon: a double fork whose middle process calls
//                 setsid and exits, then exit; start-group-child: a child
//                 in a group of its own, and the turn says "done". With
//                 "and-stay" the runtime says "done" instead of exiting.
//                 Each writes the ids it left, one a line, to "left-pids"
//                 in the home. What is left keeps the runtime's streams.
//   leave-every-kind  leave, with nothing of the runtime's streams: a
//                 "sleep" in a process group of its own, a "setsid" shell
//                 that keeps starting commands, a "setsid" sleeper,
//                 "timeout 600 sleep 600", and a "nohup" shell that
//                 ignores SIGTERM; then as "leave-" above.
//   leave-hopper  leave a shell that forks and exits every millisecond
//                 and one that does so at once, both in the runtime's
//                 group; then as "leave-" above.
//   outlive-input  with a "leave-" word: the runtime goes on after its
//                 input ends, as a runtime that never looks at it would.
// A tool call is asked for first ("mcpServer/elicitation/request"); a
// declined one is not made, and the turn says kToolRejected. A server that
// cannot be used fails the turn with what it wrote to its standard error.
const std::vector<std::pair<std::string_view, std::function<Outcome(const Turn&)>>> kWords = {
    {"run-command",
     [](const Turn& t) {
       constexpr std::string_view kWord = "run-command";
       const auto at = t.input.find(kWord);
       return make_outcome(Outcome::Kind::RunCommand, t.input.substr(std::min(at + kWord.size() + 1, t.input.size())));
     }},
    {"ask-model",
     [](const Turn& t) {
       const std::string pad = word_after(t, "pad");
       std::string why;
       if (auto answer = ask_model(t.input, std::strtoul(pad.c_str(), nullptr, 10), why)) return say(std::move(*answer));
       // Kept beside the config for a test to name the cause: the host
       // passes on only the failure's code.
       if (const char* home = std::getenv("CODEX_HOME"))
         std::ofstream(std::string(home) + "/ask-model-failures", std::ios::app) << why << '\n';
       return make_outcome(Outcome::Kind::Failed, "model_unavailable: the model did not answer (" + why + ")");
     }},
    {"hold", [](const Turn&) { return make_outcome(Outcome::Kind::Held); }},
    {"exit-leaving-child", [](const Turn&) { return make_outcome(Outcome::Kind::ExitLeavingChild); }},
    {"leave-group-child", [](const Turn&) { return make_outcome(Outcome::Kind::Leave, "leave-group-child"); }},
    {"leave-timeout", [](const Turn&) { return make_outcome(Outcome::Kind::Leave, "leave-timeout"); }},
    {"leave-daemon", [](const Turn&) { return make_outcome(Outcome::Kind::Leave, "leave-daemon"); }},
    {"start-group-child", [](const Turn&) { return make_outcome(Outcome::Kind::Leave, "start-group-child"); }},
    {"leave-every-kind", [](const Turn&) { return make_outcome(Outcome::Kind::Leave, "leave-every-kind"); }},
    {"leave-hopper", [](const Turn&) { return make_outcome(Outcome::Kind::Leave, "leave-hopper"); }},
    {"echo-input", [](const Turn& t) { return say(t.input); }},
    {"say-done", [](const Turn&) { return say("done"); }},
    {"log-stderr",
     [](const Turn&) {
       // A closed pipe ends the runtime here, as it would a runtime that
       // never changed the default.
       ::signal(SIGPIPE, SIG_DFL);
       const std::string line = std::string(1023, 'l') + "\n";
       for (int i = 0; i < 128; ++i) write_all(STDERR_FILENO, line);
       ::signal(SIGPIPE, SIG_IGN);
       return say("logged");
     }},
    {"ask-approval", [](const Turn&) { return make_outcome(Outcome::Kind::AskApproval); }},
    {"ask-question", [](const Turn&) { return make_outcome(Outcome::Kind::AskQuestion); }},
    {"use-subagent",
     [](const Turn& t) {
       for (const std::string& w : words_of(t.input))
         if (w.size() > 1 && w.front() == '@')
           return call("mirkel_subagents", "subagent_" + w.substr(1), {{"task", "say-done"}});
       return make_outcome(Outcome::Kind::Failed, "use-subagent needs an @name");
     }},
    {"publish-output",
     [](const Turn& t) {
       return call("mirkel_result", "publish_output", {{"relativePath", word_after(t, "publish-output")}});
     }},
};

Outcome decide(const Turn& turn) {
  const auto words = words_of(turn.input);
  for (const auto& [word, action] : kWords)
    for (const std::string& w : words)
      if (w == word) return action(turn);
  return say(std::string(kDefaultMessage));
}

json turn_object(const std::string& id, std::string_view status, const json& error = nullptr) {
  return {{"id", id}, {"items", json::array()}, {"status", std::string(status)}, {"error", error}};
}

class Runtime {
 public:
  void handle(const json& message) {
    if (message.is_object() && !message.contains("method") && message.contains("id")) return answered(message);
    if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) return;
    const std::string& method = message["method"].get_ref<const std::string&>();
    const json id = message.value("id", json());
    const json params = message.value("params", json::object());
    if (id.is_null()) return;  // notifications ("initialized") need nothing
    if (method == "initialize") return reply(id, {{"userAgent", "mirkel-pinned-test-runtime/0.1.0"}});
    if (method == "thread/start") return thread_start(id, params);
    if (method == "thread/resume") return thread_resume(id, params);
    if (method == "turn/start") return turn_start(id, params);
    if (method == "turn/interrupt") return turn_interrupt(id, params);
    send({{"id", id}, {"error", {{"code", -32601}, {"message", "method not found"}}}});
  }

 private:
  static std::string text_param(const json& params, const char* key) {
    const json v = params.is_object() ? params.value(key, json()) : json();
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // The thread's answer: its id, and the permission profile it was opened
  // with when one was named.
  static json thread_result(const std::string& thread_id, const json& params) {
    json result = {{"thread", {{"id", thread_id}}}};
    if (params.contains("config") && params["config"].is_object()) {
      const json profile = params["config"].value("default_permissions", json());
      if (profile.is_string()) result["activePermissionProfile"] = {{"id", profile}};
    }
    return result;
  }

  // The runtime's own check of the approval policy: a name it does not know
  // refuses the thread.
  static bool known_policy(const json& id, const json& params) {
    const json policy = params.value("approvalPolicy", json());
    if (!policy.is_string()) return true;  // absent, or the granular form
    const std::string& name = policy.get_ref<const std::string&>();
    if (name == "untrusted" || name == "on-request" || name == "never") return true;
    send({{"id", id}, {"error", {{"code", -32600}, {"message", "unknown variant `" + name + "`"}}}});
    return false;
  }

  void keep_mcp_servers(const std::string& thread_id, const json& params) {
    const json config = params.value("config", json());
    mcp_servers_[thread_id] = config.is_object() ? config.value("mcp_servers", json::object()) : json::object();
  }

  json mcp_server(const std::string& thread_id, const std::string& name) const {
    const auto it = mcp_servers_.find(thread_id);
    if (it == mcp_servers_.end() || !it->second.is_object()) return nullptr;
    const json entry = it->second.value(name, json());
    if (!entry.is_object() || entry.value("enabled", true) != true) return nullptr;
    return entry;
  }

  void thread_start(const json& id, const json& params) {
    if (!known_policy(id, params)) return;
    const std::string thread_id = "fake-thread-" + std::to_string(++threads_);
    keep_mcp_servers(thread_id, params);
    reply(id, thread_result(thread_id, params));
  }

  void thread_resume(const json& id, const json& params) {
    const std::string thread_id = text_param(params, "threadId");
    if (thread_id.empty()) {
      send({{"id", id}, {"error", {{"code", -32602}, {"message", "threadId is required"}}}});
      return;
    }
    if (!known_policy(id, params)) return;
    keep_mcp_servers(thread_id, params);
    reply(id, thread_result(thread_id, params));
  }

  void turn_start(const json& id, const json& params) {
    Turn turn;
    turn.thread_id = text_param(params, "threadId");
    turn.turn_id = "fake-turn-" + std::to_string(++turns_);
    if (params.contains("input") && params["input"].is_array())
      for (const json& item : params["input"])
        if (item.is_object() && item.value("type", json()) == "text" && item.value("text", json()).is_string()) {
          if (!turn.input.empty()) turn.input += '\n';
          turn.input += item["text"].get<std::string>();
        }
    keep_in_home("turn-" + std::to_string(turns_), turn.thread_id + "\n");
    if (silent_ || has_word(turn, "never-answer")) {
      silent_ = true;
      return;
    }
    reply(id, {{"turn", turn_object(turn.turn_id, "inProgress")}});
    notify("turn/started", {{"threadId", turn.thread_id}, {"turn", turn_object(turn.turn_id, "inProgress")}});

    const Outcome outcome = decide(turn);
    switch (outcome.kind) {
      case Outcome::Kind::Held:
        held_.push_back(std::move(turn));
        return;
      case Outcome::Kind::AskApproval:
        return ask(std::move(turn), "item/commandExecution/requestApproval", {{"command", "ls"}});
      case Outcome::Kind::AskQuestion:
        return ask(std::move(turn), "item/tool/requestUserInput",
                   {{"questions", json::array({{{"id", "q1"},
                                                {"header", "Pick"},
                                                {"question", "Which one?"},
                                                {"options", json::array({{{"label", "A"}, {"description", "first"}},
                                                                         {{"label", "B"}, {"description", "second"}}})}}})}});
      case Outcome::Kind::CallTool: {
        json permission = {{"serverName", outcome.server},
                           {"mode", "form"},
                           {"message", "Allow the " + outcome.tool + " tool to run?"},
                           {"_meta", {{"codex_approval_kind", "mcp_tool_call"}}},
                           {"requestedSchema", {{"type", "object"}, {"properties", json::object()}}}};
        return ask(std::move(turn), "mcpServer/elicitation/request", std::move(permission),
                   [this, outcome](const Turn& t, const json& answer) { use_tool(t, outcome, answer); });
      }
      case Outcome::Kind::ExitLeavingChild:
        agent_message(turn, std::string(kLeavingChild));
        return exit_leaving_child();
      case Outcome::Kind::Leave: {
        std::string ids;
        for (pid_t pid : leave(outcome.text)) ids += std::to_string(pid) + "\n";
        keep_in_home("left-pids", ids);
        if (has_word(turn, "outlive-input")) outlive_input = true;
        if (outcome.text != "start-group-child" && !has_word(turn, "and-stay")) std::_Exit(0);
        agent_message(turn, "done");
        return finish(turn, "completed");
      }
      case Outcome::Kind::RunCommand:
        agent_message(turn, "exit " + std::to_string(run_command(outcome.text)));
        return finish(turn, "completed");
      case Outcome::Kind::Failed:
        return finish(turn, "failed", {{"message", outcome.text}});
      case Outcome::Kind::Message:
        agent_message(turn, outcome.text);
        return finish(turn, "completed");
    }
  }

  void turn_interrupt(const json& id, const json& params) {
    const std::string turn_id = text_param(params, "turnId");
    reply(id, json::object());
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->turn_id != turn_id) continue;
      const Turn turn = std::move(*it);
      held_.erase(it);
      return finish(turn, "interrupted");
    }
    for (auto it = asking_.begin(); it != asking_.end(); ++it) {
      if (it->turn.turn_id != turn_id) continue;
      const Turn turn = std::move(it->turn);
      asking_.erase(it);
      return finish(turn, "interrupted");
    }
  }

  using Then = std::function<void(const Turn&, const json& answer)>;

  // Sends a request about the turn and keeps the turn until it is answered;
  // `then` gets the answer (by default the turn says "done").
  void ask(Turn turn, std::string_view method, json params, Then then = {}) {
    const std::string request_id = "ask-" + std::to_string(++requests_);
    params["threadId"] = turn.thread_id;
    params["turnId"] = turn.turn_id;
    send({{"id", request_id}, {"method", std::string(method)}, {"params", std::move(params)}});
    asking_.push_back({request_id, std::move(turn), std::move(then)});
  }

  // The host's answer to one of our requests goes on with its turn.
  void answered(const json& message) {
    const json& id = message["id"];
    if (!id.is_string()) return;
    for (auto it = asking_.begin(); it != asking_.end(); ++it) {
      if (it->id != id.get<std::string>()) continue;
      const Turn turn = std::move(it->turn);
      const Then then = std::move(it->then);
      asking_.erase(it);
      if (then) return then(turn, message);
      agent_message(turn, "done");
      return finish(turn, "completed");
    }
  }

  // The tool call that the host was asked about, when it accepted.
  void use_tool(const Turn& turn, const Outcome& wanted, const json& answer) {
    const json result = answer.value("result", json());
    if (!result.is_object() || result.value("action", json()) != "accept") {
      agent_message(turn, std::string(kToolRejected));
      return finish(turn, "completed");
    }
    const ToolOutcome used = call_tool(mcp_server(turn.thread_id, wanted.server), wanted.tool, wanted.arguments);
    if (!used.ran) return finish(turn, "failed", {{"message", wanted.server + ": " + used.text}});
    agent_message(turn, used.text);
    finish(turn, "completed");
  }

  void agent_message(const Turn& turn, const std::string& text) {
    const std::string item_id = "fake-msg-" + std::to_string(++items_);
    const json scope = {{"threadId", turn.thread_id}, {"turnId", turn.turn_id}};
    json started = scope;
    started["item"] = {{"id", item_id}, {"type", "agentMessage"}, {"text", ""}};
    notify("item/started", started);
    json delta = scope;
    delta["itemId"] = item_id;
    delta["delta"] = text;
    notify("item/agentMessage/delta", delta);
    json completed = scope;
    completed["item"] = {{"id", item_id}, {"type", "agentMessage"}, {"text", text}};
    notify("item/completed", completed);
  }

  // A file of the runtime's own in its home, written whole.
  static void keep_in_home(const std::string& name, const std::string& content) {
    const char* home = std::getenv("CODEX_HOME");
    if (home == nullptr) return;
    const std::string path = std::string(home) + "/" + name;
    const int fd = ::open((path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, content);
    ::close(fd);
    ::rename((path + ".tmp").c_str(), path.c_str());
  }

  // One command, with the runtime's environment and nothing of its streams.
  static pid_t start_quiet(std::vector<std::string> args, bool own_group = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
  }

  // Starts what a "leave-" word leaves behind; the ids of what was started.
  static std::vector<pid_t> leave(std::string_view how) {
    if (how == "leave-every-kind") {
      std::vector<pid_t> pids{
          start_quiet({"sleep", "600"}, true),
          start_quiet({"setsid", "sh", "-c", "while :; do sleep 0.05; done"}),
          start_quiet({"setsid", "sleep", "600"}),
          start_quiet({"timeout", "600", "sleep", "600"}),
          start_quiet({"nohup", "sh", "-c", "trap '' TERM; while :; do sleep 1; done"}),
      };
      std::erase(pids, -1);
      return pids;
    }
    if (how == "leave-hopper") {
      std::vector<pid_t> pids{start_quiet({"sh", "-c", "h() { sleep 0.001; h & exit; }; h"}),
                              start_quiet({"sh", "-c", "h() { h & exit; }; h"})};
      std::erase(pids, -1);
      return pids;
    }
    if (how == "leave-group-child" || how == "start-group-child") {
      const pid_t child = ::fork();
      if (child == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
      }
      return {child};
    }
    if (how == "leave-timeout") {
      char timeout[] = "timeout", limit[] = "600", sleep[] = "sleep", seconds[] = "600";
      char* argv[] = {timeout, limit, sleep, seconds, nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, "/usr/bin/timeout", nullptr, nullptr, argv, environ) != 0) return {};
      return {pid};
    }
    // A daemon: the middle process leaves the session and exits, so the
    // grandchild belongs to nobody the runtime knows.
    int report[2];
    if (::pipe(report) != 0) return {};
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::setsid();
      const pid_t daemon = ::fork();
      if (daemon == 0) {
        for (;;) ::pause();
      }
      (void)!::write(report[1], &daemon, sizeof daemon);
      std::_Exit(0);
    }
    ::close(report[1]);
    pid_t daemon = -1;
    if (::read(report[0], &daemon, sizeof daemon) != static_cast<ssize_t>(sizeof daemon)) daemon = -1;
    ::close(report[0]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    return {daemon};
  }

  // `/bin/sh -c command`, waited for; its exit status, or -1 when it could
  // not be started or was ended by a signal.
  static int run_command(const std::string& command) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // As a tool's command runs: SIGPIPE at its default.
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh", dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dash_c, text.data(), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (failed != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The child inherits the standard streams and waits; the runtime ends.
  [[noreturn]] static void exit_leaving_child() {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    if (child > 0) keep_in_home("left-child-pid", std::to_string(child) + "\n");
    std::_Exit(0);
  }

  static void finish(const Turn& turn, std::string_view status, const json& error = nullptr) {
    notify("turn/completed", {{"threadId", turn.thread_id}, {"turn", turn_object(turn.turn_id, status, error)}});
  }

  unsigned threads_ = 0, turns_ = 0, items_ = 0, requests_ = 0;
  bool silent_ = false;  // "turn/start" goes unanswered from "never-answer" on
  std::vector<Turn> held_;
  struct Asking {
    std::string id;
    Turn turn;
    Then then;
  };
  std::vector<Asking> asking_;
  std::map<std::string, json> mcp_servers_;  // thread id -> its "mcp_servers"
};

}  // namespace

int main(int argc, char** argv) {
  // The host starts the runtime only after writing its configuration; a
  // runtime without one has no model and stops at once, as does one started
  // any other way than the host starts the pinned runtime.
  const char* home = std::getenv("CODEX_HOME");
  if (home == nullptr || ::access((std::string(home) + "/config.toml").c_str(), R_OK) != 0) return 1;
  if (argc != 3 || std::string_view(argv[1]) != "--listen" || std::string_view(argv[2]) != "stdio://") return 2;

  // A server that ended must not end the runtime with it.
  ::signal(SIGPIPE, SIG_IGN);
  Runtime runtime;
  std::string line;
  while (std::getline(std::cin, line)) {
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) return 4;
    runtime.handle(message);
  }
  // The real runtime takes a lock in its home when its input ends, making
  // the folders on the way: by the name it was handed, whatever that names
  // now.
  std::error_code ec;
  std::filesystem::create_directories(std::string(home) + "/locks", ec);
  const int lock = ::open((std::string(home) + "/locks/input-ended").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::close(lock);
  while (outlive_input) ::pause();
  return 0;
}
