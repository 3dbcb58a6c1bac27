// zurera-fake-servers: the test fakes of the lobby and of an Ollama server as a
// program, so the whole flow can be tried on one machine without the network.
// Prints "lobby=<host:port>" and "llm=<base URL>" on standard output, one line
// each, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <iostream>

#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "platform/runtime/runtime.hpp"

// Designated initialisers name only the fields that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

int main() {
  using namespace zurera;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

  platform::runtime::Runtime runtime{1};
  test::FakeLobby::Options options;
  options.peer_registration = "open";
  auto lobby = test::FakeLobby::start(runtime.executor(), options);
  if (!lobby) {
    std::cerr << "❌ fake lobby: " << lobby.error() << "\n";
    return 1;
  }
  (*lobby)->add_cluster(test::FakeLobby::Cluster::named("europe"));
  test::FakeLlmServer llm(test::FakeLlmKind::ollama);
  llm.set_models({test::FakeModel{.name = "llama3.2", .loaded = true}});
  llm.set_reply_text("Hello from the fake LLM server on this machine.");

  std::cout << "lobby=" << (*lobby)->address() << "\n" << "llm=" << llm.base_url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
