// The zurera-peer program under sustained load and faults, on 127.0.0.1
// against a fake OpenAI-compatible server: 256 streamed chat completions at
// once, round after round, beside upstreams that break mid-stream; a disk that
// fills while records are written; kill -9 in the middle of writes. The load
// runs for ZURERA_STRESS_SECONDS (a short default for CI; scripts/reliability
// runs it for minutes). Each test prints its figures on lines that start with
// "[figures]".
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "config/client_config_json.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/memory_trace.hpp"
#include "peer/tests/support/peer_program.hpp"
#include "peer/tests/support/program_catalogue.hpp"
#include "peer/tests/support/raw_http.hpp"
#include "peer/tests/support/sse_events.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::PeerRun;
using test::raw_http;

constexpr auto kStartTimeout = 30s;
constexpr int kStreams = 256;
constexpr int kWords = 16;
constexpr const char* kRecordError = "tx_db local inference record error";
// The upstream idle time-out the program is started with, and how much later
// than it a stream whose upstream went silent must have ended.
constexpr int kIdleSeconds = 2;
constexpr auto kEndBound = 10s;
// How long a sync of the write-ahead log takes in the kill -9 test on a busy
// machine, and how long before the kill a chat may have been answered and
// still have no row: the usage writer's window (its records' wait for their
// commit to be in the file, a few milliseconds), with room for a machine
// busier still, yet far short of a sync.
constexpr int kSlowSyncMs = 1000;
constexpr auto kUsageLossWindow = 150ms;

std::chrono::seconds load_time() {
  const char* set = std::getenv("ZURERA_STRESS_SECONDS");
  const long seconds = set ? std::atol(set) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

void figures(const std::string& line) {
  std::printf("[figures] %s\n", line.c_str());
  std::fflush(stdout);
}

// The payload of a chunked body (a truncated one as far as it goes).
std::string dechunk(const std::string& raw) {
  std::string out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const auto line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::strtoul(raw.substr(at, line_end - at).c_str(), nullptr, 16);
    if (size == 0) break;
    out += raw.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return out;
}

std::string word(int i) {
  return "w" + std::to_string(100 + i).substr(1) + " ";
}

std::string event(const json& data) {
  return "data: " + data.dump() + "\n\n";
}

std::string word_event(int i) {
  return event(
      {{"id", "c1"},
       {"object", "chat.completion.chunk"},
       {"choices", {{{"index", 0}, {"delta", {{"content", word(i)}}}, {"finish_reason", nullptr}}}}});
}

// A streamed reply of kWords numbered words (a pause before each), its usage
// and the end marker; `garbage`, when given, goes out after the fourth word.
std::vector<test::FakePiece> stream_pieces(std::chrono::milliseconds gap, const std::string& garbage = "") {
  std::vector<test::FakePiece> pieces;
  for (int i = 0; i < kWords; ++i) {
    pieces.push_back({word_event(i), gap});
    if (i == 3 && !garbage.empty()) pieces.push_back({garbage, gap});
  }
  pieces.push_back(
      {event({{"id", "c1"},
              {"object", "chat.completion.chunk"},
              {"choices", json::array()},
              {"usage",
               {{"prompt_tokens", 11}, {"completion_tokens", kWords}, {"total_tokens", 11 + kWords}}}}),
       {}});
  pieces.push_back({"data: [DONE]\n\n", {}});
  return pieces;
}

// The fake server's chat route: the user's message names the reply. "cut"
// ends the connection after four words, "hang" goes silent after them,
// "garbage" sends bytes that are no event between the words; anything else
// is a whole streamed reply.
void serve_streams(test::FakeLlmServer& llm, std::chrono::milliseconds gap) {
  llm.http().on("POST", "/v1/chat/completions", [gap](const test::RecordedRequest& request) {
    const std::string ask = json::parse(request.body)["messages"][0].value("content", "");
    // Some of the lines start with a brace, one ends with a carriage return alone.
    const std::string garbage = std::string("\x00\xff\xfe not an event\r\n\x01 data:\n\n", 26) +
                                "{ \"choices\" x\r{ not an event\n\n";
    auto pieces = stream_pieces(gap, ask == "garbage" ? garbage : "");
    if (ask == "cut" || ask == "hang") pieces.resize(4);
    auto reply = test::FakeReply::chunked(200, "text/event-stream", std::move(pieces));
    reply.cut = ask == "cut";
    reply.hang = ask == "hang";
    return reply;
  });
}

// One exchange; a refused or broken connection gives status 0 and the reason.
test::RawReply http(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body = "") {
  try {
    return raw_http(port, method, target, {{"Content-Type", "application/json"}}, body);
  } catch (const std::exception& e) {
    test::RawReply failed;
    failed.body = e.what();
    return failed;
  }
}

test::RawReply stream_chat(std::uint16_t port, const std::string& ask) {
  const json body = {{"model", "m1"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", ask}}}}};
  return http(port, "POST", "/v1/chat/completions", body.dump());
}

// Empty when the reply carries every word once, in order, then one end marker.
std::string stream_fault(const test::RawReply& reply) {
  if (reply.status != 200) return "status " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200);
  std::string text;
  int done = 0;
  for (const json& e : test::sse_data_events(dechunk(reply.body))) {
    if (e == "[DONE]") {
      ++done;
      continue;
    }
    if (done > 0) return "an event after the end marker";
    if (e.contains("choices") && !e["choices"].empty())
      text += e["choices"][0]["delta"].value("content", std::string());
  }
  std::string expected;
  for (int i = 0; i < kWords; ++i) expected += word(i);
  if (text != expected) return "words \"" + text + "\"";
  if (done != 1) return std::to_string(done) + " end markers";
  return "";
}

long local_rows(const std::filesystem::path& db_path) {
  auto db = open_tx_db_at(db_path.string());
  if (!db) return -1;
  auto txn = db->store().begin_read();
  if (!txn) return -1;
  auto rows = tx_db::load_all_transactions(*txn);
  if (!rows) return -1;
  return std::count_if(rows->begin(), rows->end(), [](const auto& row) { return row.status == "local"; });
}

std::string integrity(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* text, int, char** values, char**) {
          *static_cast<std::string*>(text) += values[0] ? values[0] : "";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A set-up peer with the fake server attached, started and ready; its files
// lie in a directory of their own, so that a second run can start on them.
struct ServingPeer {
  explicit ServingPeer(test::FakeLlmServer& llm, std::vector<std::string> env = {}) {
    llm.set_models({one_model()});
    config = write_client_config(test::set_up_config(llm.base_url()));
    test::write_file(config_path(), config);
    ready = start(std::move(env));
  }
  // Starts the program (again) on the same files.
  bool start(std::vector<std::string> env = {}) {
    const std::string nowhere = closed.address();
    env.insert(env.end(),
               {"ZURERA_GEO_LOOKUP_URL=http://" + nowhere, "ZURERA_CONFIG_PATH=" + config_path().string(),
                "ZURERA_TX_DB_PATH=" + db_path().string()});
    run.reset();
    run.emplace(nowhere, std::move(env));
    return run->wait_ready(kStartTimeout) && test::health_with_models(run->port, 1)["models_count"] == 1;
  }
  static test::FakeModel one_model() {
    test::FakeModel model;
    model.name = "m1";
    return model;
  }
  std::filesystem::path config_path() const { return files.path() / "client_config.json"; }
  std::filesystem::path db_path() const { return files.path() / "tx.db"; }
  test::ChildProcess& peer() { return *run->peer; }
  std::uint16_t port() const { return run->port; }

  test::TempDir files;
  test::ClosedPort closed;
  std::optional<PeerRun> run;
  std::string config;
  bool ready = false;
};

struct Tally {
  std::atomic<long> answered = 0;
  std::atomic<long> failed = 0;
  std::mutex mutex;
  std::string first_failure;
  void fail(std::string why) {
    ++failed;
    std::lock_guard lock(mutex);
    if (first_failure.empty()) first_failure = std::move(why);
  }
};

// 256 clients stream chat completions, one after another each, for the load
// time; three more clients meanwhile ask for replies whose upstream breaks
// mid-stream. Every whole reply arrives whole, each broken one ends within its
// bound, the program's memory stays flat, and after the stop every whole reply
// has its one usage record.
TEST(ProgramUnderLoad, StreamsHoldBesideBrokenUpstreamsWithOneRecordEachAndFlatMemory) {
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  serve_streams(llm, 5ms);
  ServingPeer serving(llm, {"ZURERA_LLM_IDLE_TIMEOUT_SECS=" + std::to_string(kIdleSeconds)});
  ASSERT_TRUE(serving.ready) << serving.peer().out() << serving.peer().err();

  const auto deadline = Clock::now() + load_time();
  Tally healthy;
  struct Broken {
    std::string ask;
    Tally tally;
    std::atomic<long> recorded_ending = 0;  // replies that still ended as a whole one would
  };
  Broken broken[3];
  broken[0].ask = "cut";
  broken[1].ask = "hang";
  broken[2].ask = "garbage";
  test::MemoryTrace memory;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&] {
        while (Clock::now() < deadline) {
          const auto fault = stream_fault(stream_chat(serving.port(), "hi"));
          if (fault.empty()) {
            ++healthy.answered;
          } else {
            healthy.fail(fault);
          }
        }
      });
    }
    for (auto& b : broken) {
      clients.emplace_back([&] {
        while (Clock::now() < deadline) {
          const auto start = Clock::now();
          const auto reply = stream_chat(serving.port(), b.ask);
          const auto took = Clock::now() - start;
          if (took > std::chrono::seconds(kIdleSeconds) + kEndBound) {
            b.tally.fail("took " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                         " s");
          } else if (reply.status != 200) {
            b.tally.fail("status " + std::to_string(reply.status));
          } else {
            ++b.tally.answered;
            if (stream_fault(reply).empty()) ++b.recorded_ending;
          }
        }
      });
    }
    // Meanwhile: the memory every second, and the program's output read so
    // that its pipes never fill.
    while (Clock::now() < deadline) {
      memory.sample(serving.peer().pid());
      serving.peer().read_for(1s);
    }
  }
  serving.peer().signal(SIGTERM);
  ASSERT_EQ(serving.peer().wait(30s), 0) << serving.peer().err();

  EXPECT_EQ(healthy.failed.load(), 0) << healthy.first_failure;
  EXPECT_GT(healthy.answered.load(), kStreams);
  for (auto& b : broken) {
    EXPECT_EQ(b.tally.failed.load(), 0) << b.ask << ": " << b.tally.first_failure;
    EXPECT_GT(b.tally.answered.load(), 0) << b.ask;
  }
  // A cut or silent upstream never yields a whole reply; lines that are no
  // event go through as they came and the reply goes on to its end.
  EXPECT_EQ(broken[0].recorded_ending.load(), 0);
  EXPECT_EQ(broken[1].recorded_ending.load(), 0);
  EXPECT_EQ(broken[2].recorded_ending.load(), broken[2].tally.answered.load());
  const long recorded = healthy.answered.load() + broken[2].recorded_ending.load();
  EXPECT_EQ(local_rows(serving.db_path()), recorded);
  EXPECT_EQ(serving.peer().err().find(kRecordError), std::string::npos) << serving.peer().err();
  EXPECT_TRUE(memory.flat(24 * 1024)) << memory.text();

  figures("proxy: " + std::to_string(kStreams) + " concurrent streams for " +
          std::to_string(load_time().count()) + " s: " + std::to_string(healthy.answered.load()) +
          " whole replies, 0 lost or doubled events; broken " +
          "upstreams (cut/hang/garbage): " + std::to_string(broken[0].tally.answered.load()) + "/" +
          std::to_string(broken[1].tally.answered.load()) + "/" +
          std::to_string(broken[2].tally.answered.load()) + " ended within bound; usage rows " +
          std::to_string(recorded) + "; RSS " + memory.text());
}

// A disk that fills while usage records are written: requests are still
// answered, the failure is said once, and once there is room again every
// record is written and the file is sound. The fill is real: the program's
// file-size limit drops to one byte, so every write into a file fails (the
// signal such a write raises is ignored, as the program inherits it).
TEST(ProgramUnderLoad, AFullDiskWhileWritingLosesNoRecordOnceRoomReturns) {
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  serve_streams(llm, 0ms);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ServingPeer serving(llm);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(serving.ready) << serving.peer().out() << serving.peer().err();

  auto chats = [&](int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i)
      answered += stream_fault(stream_chat(serving.port(), "hi")).empty() ? 1 : 0;
    serving.peer().read_for(10ms);
    return answered;
  };
  auto limit_file_size = [&](rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    return ::prlimit(serving.peer().pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
  };

  int answered = chats(20);
  ASSERT_TRUE(limit_file_size(1));
  answered += chats(100);
  const bool said = serving.peer().wait_for_error_output(kRecordError, 10s);
  // The retries go on while the disk stays full.
  serving.peer().read_for(3s);
  answered += chats(20);
  ASSERT_TRUE(limit_file_size(RLIM_INFINITY));
  answered += chats(20);
  // Retries wait at most five seconds: the records are written well within ten.
  serving.peer().read_for(10s);
  serving.peer().signal(SIGTERM);
  ASSERT_EQ(serving.peer().wait(30s), 0) << serving.peer().err();

  EXPECT_EQ(answered, 160);
  EXPECT_TRUE(said) << serving.peer().err();
  EXPECT_EQ(count_of(serving.peer().err(), kRecordError), 1u) << serving.peer().err();
  EXPECT_EQ(integrity(serving.db_path()), "ok");
  EXPECT_EQ(local_rows(serving.db_path()), answered);
  figures("full disk: 160 requests answered, 120 while writes failed; one error line; all " +
          std::to_string(answered) + " records written once room returned; integrity ok");
}

// kill -9 while chat completions leave usage records and clients save chat
// sessions and settings: the file passes its integrity check, every chat
// session and setting whose write was answered is there, the configuration
// is whole, and the program starts again on them and serves.
TEST(ProgramUnderLoad, KillNineDuringWritesKeepsEveryAcknowledgedWrite) {
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  serve_streams(llm, 0ms);
  ServingPeer serving(llm);
  ASSERT_TRUE(serving.ready) << serving.peer().out() << serving.peer().err();
  const std::string started_config = test::read_file(serving.config_path());

  std::atomic<bool> killed = false;
  std::mutex mutex;
  std::vector<std::string> sessions;  // ids of sessions whose creation was answered
  long settled_ctx = 0;               // the last default_num_ctx whose write was answered
  long asked_ctx = 0;                 // the one being written at the kill
  std::atomic<long> chats = 0;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        while (!killed) chats += stream_fault(stream_chat(serving.port(), "hi")).empty() ? 1 : 0;
      });
    }
    clients.emplace_back([&] {
      for (int i = 0; !killed; ++i) {
        const auto made = http(serving.port(), "POST", "/api/client/chat/sessions",
                               R"({"title":"s)" + std::to_string(i) + R"("})");
        if (made.status != 200 && made.status != 201) continue;
        std::lock_guard lock(mutex);
        sessions.push_back(json::parse(made.body)["id"]);
      }
    });
    clients.emplace_back([&] {
      for (long ctx = 1024; !killed; ++ctx) {
        {
          std::lock_guard lock(mutex);
          asked_ctx = ctx;
        }
        const auto put = http(serving.port(), "PUT", "/api/client/settings",
                              R"({"default_num_ctx":)" + std::to_string(ctx) + "}");
        if (put.status != 200) break;  // the program is gone; this write may or may not be in
        std::lock_guard lock(mutex);
        settled_ctx = ctx;
      }
    });
    serving.peer().read_for(std::min<std::chrono::seconds>(load_time() / 4, 10s));
    serving.peer().signal(SIGKILL);
    EXPECT_EQ(serving.peer().wait(10s), 128 + SIGKILL);
    killed = true;
  }
  ASSERT_GT(chats.load(), 0);
  ASSERT_FALSE(sessions.empty());
  ASSERT_GT(settled_ctx, 0);

  EXPECT_EQ(integrity(serving.db_path()), "ok");
  auto config = read_client_config(test::read_file(serving.config_path()));
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(config->default_num_ctx.has_value());
  EXPECT_TRUE(*config->default_num_ctx == static_cast<std::uint64_t>(settled_ctx) ||
              *config->default_num_ctx == static_cast<std::uint64_t>(asked_ctx))
      << *config->default_num_ctx << " stored, " << settled_ctx << " acknowledged";
  // Apart from that setting, the configuration is the one the program ran on.
  auto before = read_client_config(started_config);
  ASSERT_TRUE(before) << before.error();
  before->default_num_ctx = config->default_num_ctx;
  before->lobby_host = config->lobby_host;  // the program keeps the lobby it was pointed at
  EXPECT_EQ(write_client_config(*config), write_client_config(*before));
  const long rows_after_kill = local_rows(serving.db_path());

  // A second start on the same files.
  ASSERT_TRUE(serving.start()) << serving.peer().out() << serving.peer().err();
  const auto restarted_port = serving.port();
  auto& again = serving.peer();
  const auto listed = http(restarted_port, "GET", "/api/client/chat/sessions");
  ASSERT_EQ(listed.status, 200u);
  std::set<std::string> kept;
  const json listing = json::parse(listed.body);
  for (const auto& s : listing["sessions"]) kept.insert(s["id"].get<std::string>());
  std::size_t lost = 0;
  for (const auto& id : sessions) lost += kept.contains(id) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "of " << sessions.size() << "; listed " << kept.size();
  EXPECT_TRUE(stream_fault(stream_chat(restarted_port, "hi")).empty());
  again.signal(SIGTERM);
  ASSERT_EQ(again.wait(30s), 0) << again.err();
  EXPECT_EQ(local_rows(serving.db_path()), rows_after_kill + 1);
  EXPECT_EQ(integrity(serving.db_path()), "ok");
  figures("kill -9 during writes: " + std::to_string(chats.load()) + " chats, " +
          std::to_string(sessions.size()) + " acknowledged sessions (0 lost), settings at " +
          std::to_string(settled_ctx) + " kept, " + std::to_string(rows_after_kill) +
          " usage rows kept; integrity ok; restart serves");
}

// kill -9 while 64 clients stream chat completions on a busy machine: one
// busy loop per core beside them, and a disk on which every sync of the
// store's write-ahead log takes a second.
// The records of the last moments before the kill may be lost, but every chat
// answered longer than the usage writer's window before it has its row.
TEST(ProgramUnderLoad, KillNineOnABusyMachineKeepsTheRowOfEveryChatAnsweredBeforeTheWindow) {
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  serve_streams(llm, 0ms);
  ServingPeer serving(llm, {"LD_PRELOAD=" ZURERA_SLOW_SYNC_LIBRARY, "ZURERA_TEST_SYNC_SUFFIX=-wal",
                            "ZURERA_TEST_SYNC_DELAY_MS=" + std::to_string(kSlowSyncMs)});
  ASSERT_TRUE(serving.ready) << serving.peer().out() << serving.peer().err();

  std::atomic<bool> killed = false;
  std::mutex mutex;
  std::vector<Clock::time_point> answered;  // when each whole reply had been read
  Clock::time_point kill_at;
  std::string load;
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      threads.emplace_back([&] {
        while (!killed.load(std::memory_order_relaxed)) {
        }
      });
    }
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([&] {
        while (!killed) {
          const bool whole = stream_fault(stream_chat(serving.port(), "hi")).empty();
          const auto at = Clock::now();
          if (!whole) continue;
          std::lock_guard lock(mutex);
          answered.push_back(at);
        }
      });
    }
    serving.peer().read_for(std::min<std::chrono::seconds>(load_time() / 2, 10s));
    load = test::read_file("/proc/loadavg");
    {
      std::lock_guard lock(mutex);
      kill_at = Clock::now();
      serving.peer().signal(SIGKILL);
    }
    EXPECT_EQ(serving.peer().wait(10s), 128 + SIGKILL);
    killed = true;
  }
  const long rows = local_rows(serving.db_path());
  EXPECT_EQ(integrity(serving.db_path()), "ok");
  std::sort(answered.begin(), answered.end());
  std::erase_if(answered, [&](Clock::time_point at) { return at > kill_at; });
  ASSERT_GT(answered.size(), 0u);
  // Rows are written in the order the replies ended: the first `rows` answers
  // are in, and the oldest answer without a row shows how far back the loss reaches.
  const auto lost = static_cast<long>(answered.size()) - rows;
  const auto reach = lost > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                    kill_at - answered[static_cast<std::size_t>(rows)])
                              : 0ms;
  const auto before_window = std::count_if(answered.begin(), answered.end(), [&](Clock::time_point at) {
    return at <= kill_at - kUsageLossWindow;
  });
  EXPECT_GE(rows, before_window) << "the loss reaches " << reach.count() << " ms back";
  figures("kill -9 on a busy machine (load " + load.substr(0, load.find(' ')) +
          "): " + std::to_string(answered.size()) + " chats answered, " + std::to_string(rows) +
          " rows kept, " + std::to_string(std::max(0L, lost)) + " lost, reaching " +
          std::to_string(reach.count()) + " ms back");
}

}  // namespace
}  // namespace zurera
