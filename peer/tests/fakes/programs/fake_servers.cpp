// zurera-fake-servers: the test fakes of the lobby and of an Ollama server as a
// program, so the whole flow can be tried on one machine without the network
// (scripts/try-local) and the dashboard's browser tests can drive them.
// Prints "lobby=<host:port>" and "llm=<base URL>" on standard output, one line
// each, then serves until SIGINT, SIGTERM or the end of standard input.
//
// Options: --registration MODE (the lobby's peer_registration, default "open"),
// --ollama-port N (default: a port the system picks; 11434 is where the peer's
// scan looks), --reply TEXT (the chat reply), --llm KIND (one more LLM server,
// "ollama" or "openai", on a port the system picks; repeatable), --listen
// ADDRESS (the IPv4 address every server listens on, default 127.0.0.1; a
// virtual link's host end serves peers in another network namespace). The
// extra servers are printed as "llm1=<base URL>", "llm2=…" after the first.
//
// With --commands, standard input takes one JSON object per line and answers
// "ok" or "error: <why>" on standard output (its end stops the program). A
// command with "llm": N acts on the N-th LLM server (0, the first, by default;
// with "llm": [0, 2] on each of those in turn):
//   {"chat_pieces": ["raw", "bytes"]}   every chat reply is these chunks ("cut": true closes
//                                       the connection after them, without the reply's end;
//                                       "hang": true goes silent after them, never ending;
//                                       "drip": " ", "drip_ms": 20000, "drips": 30 sends 30 more
//                                       pieces of " " after them, 20 s apart)
//   {"chat_body": "...", "split_every": 7}  every chat reply is this body in chunks
//                                       of 7 bytes (even inside a character); without
//                                       split_every, one chunk per line
//   {"junk_stream": "data: zzz", "bytes": 10000000}  every chat reply is this line and a
//                                       line feed, repeated to `bytes` in pieces of 64 KiB
//                                       (without bytes: the line alone, 9 bytes here)
//   {"piece_delay_ms": 200}             pause before each chat or pull chunk
//   {"models": [{"name": "m", "loaded": true}]}
//   {"reply": "text"}                   the text of every chat reply
//   {"tool_call": {"name": "f", "arguments": "{}"}}  requests with tools get this call
//   {"down": true}                      every request is answered 503 (false: back up)
//   {"hung": true}                      every request is read and never answered (false: answered again)
//   {"refuse_members": ["stream_options"], "refusal": "pydantic"}  a strict server: chat
//                                       completions carrying one of them are refused in that
//                                       style ("openai" 400, default; "pydantic" or "axum" 422);
//                                       [] lifts it
//   {"fail_path": "/v1/chat/completions", "status": 500, "json": {...}}  that path answers
//                                       so ("body": "text" for a plain-text body; "delay_ms": 1000
//                                       waits that long before the answer; "hang": true reads its
//                                       requests and never answers them)
//   {"delay_path": "/api/tags", "delay_ms": 12000}  that path answers as usual, each reply
//                                       that much later (0: at once again)
//   {"gone": true}                      the server's port is closed: connections are refused, as
//                                       when its process is gone (false: it listens there again)
//   {"clear_failures": true}            every path answers as before fail_path and delay_path
//   {"requests": "/v1/models"}          prints "requests=<n>" before "ok": how many requests for
//                                       that path the server has read (answered or not)
//   {"request_times": "/api/tags"}      prints "request_at=<ms>" before "ok" for each request for
//                                       that path the server has read: when, in milliseconds since
//                                       1970 (the system clock)
//   {"registration": "register"}
//   {"service": {"name": "s", "password": "p"}}   an existing service account
//   {"catalog_model": {"name": "qwen3", ...}}     a lobby catalogue entry
//   {"cluster": {"name": "lab", "password": "p"}}  a public cluster (password optional)
//   {"frame": {"peer_id": "..", "cluster_id": "..", "text": "{...}"}}  a lobby frame to the peer;
//                                       with "count": N, N frames, each "{n}" in the text
//                                       replaced by the frame's number (0 to N-1)
//   {"lobby_sockets": "refuse"}         the lobby's WebSocket upgrades are refused ("normal": taken
//                                       again); with "drop" every open socket is dropped at once
//                                       (a lobby restart is "refuse", "drop", then "normal")
//   {"connect_offers": "hold"}          connection offers wait at the lobby ("pass": the held
//                                       ones go out in the order they came, later ones at once)
//   {"model_lists": "hold"}             the lobby takes advertisements and passes none on: the
//                                       others keep the lists they had ("pass": each cluster is
//                                       sent its list as it is now, later ones at once)
//   {"frames": "type"}                  prints every WebSocket frame of that type so far (either
//                                       direction), one "frame=<JSON>" line each, before "ok"
//                                       (its "at": when the lobby read or queued it, in
//                                       milliseconds since 1970)
//   {"lobby_route": "/api/public/p2p/swarm/peers", "status": 200, "json": {"peers": []}}
//                                       that lobby route answers so from now on
//
// Each streamed chat or pull reply whose client goes away before its last
// piece prints one line when the server notices (within about a second):
//   abandoned={"llm": N, "path": "/v1/chat/completions", "written": 12, "pieces": 203}
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "platform/runtime/runtime.hpp"

// Designated initialisers name only the fields that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace zurera;
using nlohmann::json;

// Standard output is written by the command reader and the servers' threads:
// one whole line at a time.
std::mutex output_mutex;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

struct Options {
  std::string registration = "open";
  std::uint16_t ollama_port = 0;
  std::string reply = "Hello from the fake LLM server on this machine.";
  std::string listen = "127.0.0.1";
  bool commands = false;
  std::vector<test::FakeLlmKind> extra_llms;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--commands") {
      options.commands = true;
      continue;
    }
    if (i + 1 == argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--registration") {
      options.registration = value;
    } else if (flag == "--ollama-port") {
      options.ollama_port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (flag == "--reply") {
      options.reply = value;
    } else if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--llm" && (value == "ollama" || value == "openai")) {
      options.extra_llms.push_back(value == "ollama" ? test::FakeLlmKind::ollama : test::FakeLlmKind::openai);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// One command for one LLM server (and the lobby); an error text, or nothing when it was carried out.
std::optional<std::string> run_one(const json& command, test::FakeLobby& lobby,
                                   std::vector<std::unique_ptr<test::FakeLlmServer>>& llms) {
  const std::size_t index = command.value("llm", std::size_t{0});
  if (index >= llms.size()) return "no such LLM server";
  test::FakeLlmServer& llm = *llms[index];
  if (const auto it = command.find("chat_pieces"); it != command.end()) {
    llm.set_chat_pieces(it->get<std::vector<std::string>>(), command.value("cut", false),
                        command.value("hang", false));
    llm.set_chat_drips(command.value("drip", std::string()),
                       std::chrono::milliseconds(command.value("drip_ms", 0)), command.value("drips", 0));
  }
  if (const auto it = command.find("chat_body"); it != command.end()) {
    const std::string body = *it;
    const std::size_t every = command.value("split_every", std::size_t{0});
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t line_end = body.find('\n', at);
      const std::size_t end = every ? std::min(body.size(), at + every)
                                    : (line_end == std::string::npos ? body.size() : line_end + 1);
      pieces.push_back(body.substr(at, end - at));
      at = end;
    }
    llm.set_chat_pieces(std::move(pieces));
  }
  if (const auto it = command.find("junk_stream"); it != command.end()) {
    const std::string line = *it;
    const std::size_t bytes = command.value("bytes", std::size_t{0});
    std::vector<std::string> pieces;
    if (bytes == 0) {
      pieces.push_back(line);
    } else {
      std::string piece;
      while (piece.size() < 64 * 1024) piece += line + "\n";
      for (std::size_t made = 0; made < bytes; made += piece.size()) pieces.push_back(piece);
    }
    llm.set_chat_pieces(std::move(pieces));
  }
  if (const auto it = command.find("piece_delay_ms"); it != command.end()) {
    llm.set_piece_delay(std::chrono::milliseconds(it->get<int>()));
  }
  if (const auto it = command.find("models"); it != command.end()) {
    std::vector<test::FakeModel> models;
    for (const json& m : *it)
      models.push_back(test::FakeModel{.name = m.at("name"), .loaded = m.value("loaded", false)});
    llm.set_models(std::move(models));
  }
  if (const auto it = command.find("reply"); it != command.end()) llm.set_reply_text(*it);
  if (const auto it = command.find("tool_call"); it != command.end()) {
    llm.set_tool_call(test::FakeToolCall{.name = it->at("name"), .arguments = it->at("arguments")});
  }
  if (const auto it = command.find("down"); it != command.end()) llm.set_down(it->get<bool>());
  if (const auto it = command.find("hung"); it != command.end()) llm.set_hung(it->get<bool>());
  if (const auto it = command.find("refuse_members"); it != command.end()) {
    const std::string style = command.value("refusal", "openai");
    const auto refusal = style == "pydantic" ? test::FakeRefusal::pydantic
                         : style == "axum"   ? test::FakeRefusal::axum
                                             : test::FakeRefusal::openai;
    llm.refuse_members(it->get<std::vector<std::string>>(), refusal);
  }
  if (const auto it = command.find("fail_path"); it != command.end()) {
    const unsigned status = command.value("status", 500u);
    test::FakeReply reply = command.contains("json")
                                ? test::FakeReply::json(status, command.at("json"))
                                : test::FakeReply::text(status, command.value("body", ""));
    reply.delay = std::chrono::milliseconds(command.value("delay_ms", 0));
    reply.hang = command.value("hang", false);
    llm.fail_path(*it, std::move(reply));
  }
  if (const auto it = command.find("delay_path"); it != command.end()) {
    llm.delay_path(*it, std::chrono::milliseconds(command.value("delay_ms", 0)));
  }
  if (const auto it = command.find("gone"); it != command.end()) {
    if (auto closed = llm.http().set_closed(it->get<bool>()); !closed) return closed.error();
  }
  if (command.value("clear_failures", false)) llm.clear_failures();
  if (const auto it = command.find("requests"); it != command.end()) {
    const auto recorded = llm.requests();
    const std::string path = *it;
    const auto count = std::count_if(recorded.begin(), recorded.end(),
                                     [&](const test::RecordedRequest& r) { return r.path == path; });
    say("requests=" + std::to_string(count));
  }
  if (const auto it = command.find("request_times"); it != command.end()) {
    const std::string path = *it;
    for (const test::RecordedRequest& r : llm.requests()) {
      if (r.path != path) continue;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.at.time_since_epoch());
      say("request_at=" + std::to_string(ms.count()));
    }
  }
  if (const auto it = command.find("registration"); it != command.end()) lobby.set_peer_registration(*it);
  if (const auto it = command.find("service"); it != command.end())
    lobby.add_service(it->at("name"), it->at("password"), 0);
  if (const auto it = command.find("catalog_model"); it != command.end()) lobby.add_catalog_model(it->dump());
  if (const auto it = command.find("cluster"); it != command.end()) {
    std::optional<std::string> password;
    if (it->contains("password")) password = it->at("password").get<std::string>();
    lobby.add_cluster(test::FakeLobby::Cluster::named(it->at("name"), std::move(password)));
  }
  if (const auto it = command.find("frame"); it != command.end()) {
    const std::string text = it->at("text");
    const std::size_t count = it->value("count", std::size_t{1});
    for (std::size_t n = 0; n < count; ++n) {
      std::string numbered = text;
      for (auto at = numbered.find("{n}"); at != std::string::npos; at = numbered.find("{n}", at))
        numbered.replace(at, 3, std::to_string(n));
      if (!lobby.send_frame(it->at("peer_id"), it->at("cluster_id"), std::move(numbered)))
        return "the peer has no open socket";
    }
  }
  if (const auto it = command.find("lobby_sockets"); it != command.end()) {
    const std::string mode = *it;
    if (mode == "drop") {
      lobby.drop_sockets();
    } else if (mode == "refuse" || mode == "normal") {
      lobby.set_socket_mode(mode == "refuse" ? test::FakeLobby::SocketMode::refuse
                                             : test::FakeLobby::SocketMode::normal);
    } else {
      return "lobby_sockets is drop, refuse or normal";
    }
  }
  if (const auto it = command.find("connect_offers"); it != command.end()) {
    const std::string mode = *it;
    if (mode != "hold" && mode != "pass") return "connect_offers is hold or pass";
    lobby.hold_connect_offers(mode == "hold");
  }
  if (const auto it = command.find("model_lists"); it != command.end()) {
    const std::string mode = *it;
    if (mode != "hold" && mode != "pass") return "model_lists is hold or pass";
    lobby.hold_model_lists(mode == "hold");
  }
  if (const auto it = command.find("lobby_route"); it != command.end()) {
    lobby.set_override(it->get<std::string>(),
                       test::FakeLobby::Override::reply(command.value("status", 200u),
                                                        command.value("json", json::object()).dump()));
  }
  if (const auto it = command.find("frames"); it != command.end()) {
    for (const auto& frame : lobby.frames(it->get<std::string>())) {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(frame.at.time_since_epoch());
      const json line{{"peer_id", frame.peer_id},
                      {"cluster_id", frame.cluster_id},
                      {"from_peer", frame.from_peer},
                      {"text", frame.text},
                      {"at", at.count()}};
      say("frame=" + line.dump());
    }
  }
  return std::nullopt;
}

// One command line; an error text, or nothing when it was carried out. A
// list of servers under "llm" has the command carried out for each in turn.
std::optional<std::string> run_command(const std::string& line, test::FakeLobby& lobby,
                                       std::vector<std::unique_ptr<test::FakeLlmServer>>& llms) {
  json command = json::parse(line, nullptr, false);
  if (!command.is_object()) return "not a JSON object";
  const auto servers = command.find("llm");
  if (servers == command.end() || !servers->is_array()) return run_one(command, lobby, llms);
  const json indices = *servers;
  for (const auto& index : indices) {
    command["llm"] = index;
    if (auto error = run_one(command, lobby, llms)) return error;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: zurera-fake-servers [--registration MODE] [--ollama-port N] [--reply TEXT] [--llm "
                 "KIND]... "
                 "[--listen ADDRESS] [--commands]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

  platform::runtime::Runtime runtime{1};
  test::FakeLobby::Options lobby_options;
  lobby_options.peer_registration = options->registration;
  lobby_options.listen_address = options->listen;
  auto lobby = test::FakeLobby::start(runtime.executor(), lobby_options);
  if (!lobby) {
    std::cerr << "❌ fake lobby: " << lobby.error() << "\n";
    return 1;
  }
  (*lobby)->add_cluster(test::FakeLobby::Cluster::named("europe"));
  std::vector<std::unique_ptr<test::FakeLlmServer>> llms;
  try {
    llms.push_back(std::make_unique<test::FakeLlmServer>(test::FakeLlmKind::ollama, options->ollama_port,
                                                         options->listen));
    for (const auto kind : options->extra_llms)
      llms.push_back(std::make_unique<test::FakeLlmServer>(kind, 0, options->listen));
  } catch (const std::exception& error) {
    std::cerr << "❌ fake LLM server: " << error.what() << "\n";
    return 1;
  }
  for (std::size_t i = 0; i < llms.size(); ++i) {
    llms[i]->set_models({test::FakeModel{.name = "llama3.2", .loaded = true}});
    llms[i]->set_reply_text(options->reply);
    llms[i]->http().on_abandoned(
        [i](const test::RecordedRequest& request, std::size_t written, std::size_t pieces) {
          const json line{{"llm", i}, {"path", request.path}, {"written", written}, {"pieces", pieces}};
          say("abandoned=" + line.dump());
        });
  }

  std::cout << "lobby=" << (*lobby)->address() << "\n"
            << "llm=" << llms[0]->base_url() << "\n";
  for (std::size_t i = 1; i < llms.size(); ++i) std::cout << "llm" << i << "=" << llms[i]->base_url() << "\n";
  std::cout << std::flush;

  // Commands on standard input; its end stops the program like a signal.
  std::optional<std::thread> commands;
  if (options->commands) {
    commands.emplace([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::optional<std::string> error;
        try {
          error = run_command(line, **lobby, llms);
        } catch (const std::exception& e) {
          error = e.what();
        }
        say(error ? "error: " + *error : std::string("ok"));
      }
      kill(getpid(), SIGTERM);
    });
  }
  int received = 0;
  sigwait(&signals, &received);
  // The reader may still wait on standard input: it ends with the process.
  if (commands) commands->detach();
  return 0;
}
