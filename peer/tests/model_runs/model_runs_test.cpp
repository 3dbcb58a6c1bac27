// Local model runs against fake servers on loopback: the run-local checks, an
// Ollama run's entries from "downloading" to "ready" or "failed", an inference
// cell run with its admin token and polling, and the status board's order.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ranges>
#include <thread>

#include "llm_backend/ollama_pull.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "model_runs/lobby_model_start.hpp"
#include "model_runs/run_local.hpp"
#include "peer/tests/fakes/fake_inference_cell.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

using nlohmann::json;

// Every entry the board writes, in order, with a bounded wait for a final one.
class RunRecorder {
 public:
  // The observer captures this recorder and can be called from the runtime's threads while the
  // test thread waits, so the list is touched under the lock.
  explicit RunRecorder(ModelRunBoard& board) {
    board.set_observer([this](const LocalModelRunView& view) {
      std::lock_guard lock(mutex_);
      seen_.push_back(view);
      changed_.notify_all();
    });
  }
  // The entries of the job once it reached "ready" or "failed" (or 10 s passed).
  std::vector<LocalModelRunView> until_final(const std::string& job_id) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so a job that ended earlier is found at once.
    // After a timeout the entries so far are returned, and the caller's checks on the last status
    // then fail.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::ranges::any_of(seen_, [&](const LocalModelRunView& v) {
        return v.job_id == job_id && (v.status == "ready" || v.status == "failed");
      });
    });
    std::vector<LocalModelRunView> of_job;
    for (const auto& v : seen_) {
      if (v.job_id == job_id) of_job.push_back(v);
    }
    return of_job;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LocalModelRunView> seen_;
};

std::vector<std::string> statuses(const std::vector<LocalModelRunView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.status);
  return out;
}

std::vector<int> percents(const std::vector<LocalModelRunView>& views) {
  std::vector<int> out;
  // -1 stands for a missing percentage, which keeps it apart from a real 0.
  for (const auto& v : views) out.push_back(v.progress_pct ? *v.progress_pct : -1);
  return out;
}

// Fixture with one Ollama server, one OpenAI-style server and one inference cell, all reached
// through a real registry and config. Tests start runs with start() or run() and read the outcome
// from the recorder, the board, the fakes' requests or the published catalogue.
class ModelRuns : public ::testing::Test {
 protected:
  ModelRuns() {
    ollama.set_models({model_named("llama-local")});
    other.set_models({model_named("gpt-local")});
    cell.set_models({"cell-model"});
    config->update([&](ClientConfig& current) {
      // The cell's kind is spelled in two ways, and one of its addresses ends in a slash, so
      // matching and joining have to cope with both. "off" points to the same cell but is not
      // attached, so it may neither run anything nor add models.
      current.llm_servers = {
          LlmServerEntry{
              .id = "ol", .kind = "ollama", .url = ollama.base_url(), .attached = true, .order = 0},
          LlmServerEntry{.id = "oa", .kind = "vllm", .url = other.base_url(), .attached = true, .order = 1},
          LlmServerEntry{.id = "cell",
                         .kind = "Devavizid-Urod",
                         .url = cell.base_url() + "/",
                         .attached = true,
                         .order = 2},
          LlmServerEntry{
              .id = "off", .kind = "devavizid_urod", .url = cell.base_url(), .attached = false, .order = 3}};
    });
    auto client = *platform::http::Client::create();
    // As the peer's registry does: each catalogue whose models changed goes
    // to the shown copy with a new version.
    registry = new_llm_registry(LlmRegistryServices{
        .llm_client = std::make_shared<LlmClientCell>(client),
        .publish_catalog = [peer = peer_state, generation = generation](const LocalCatalog& catalog) {
          // The copy is stored before the count goes up, so a reader who sees a new count finds
          // the catalogue already there.
          publish_local_catalog(*peer, catalog);
          generation->fetch_add(1);
        }});
    // The registry has to know the servers before a test starts a run, so the constructor waits
    // for this. A failure is thrown, since gtest's ASSERT macros cannot be used in a constructor.
    const auto synced = runtime.block_on(sync_llm_registry_api(*registry, config->snapshot()));
    if (!synced) throw std::runtime_error(synced.error());
    context_ = std::make_shared<ModelRunContext>(ModelRunContext{
        .registry = registry,
        .config = config,
        .runs = board,
        .admin_token = [this](std::string) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
          // Read at each call, so a test changes the token for later runs by assigning the member.
          co_return admin_token;
        },
        .gpu_probe = GpuProbeMode::Off,
        .cell_poll = {.interval = std::chrono::milliseconds(5), .deadline = std::chrono::seconds(5)}});
  }
  static test::FakeModel model_named(std::string name) { return test::FakeModel{.name = std::move(name)}; }

  // Returns the job id, or the refusal when a check fails. The run itself goes on in the
  // background on the runtime's threads.
  std::expected<std::string, Refusal> start(ModelRunLocalBody body) {
    return start_model_run(context_, body, runtime.executor());
  }
  std::vector<LocalModelRunView> run(ModelRunLocalBody body) {
    // A refusal throws here, so tests that expect one must call start() instead.
    auto job = start(std::move(body));
    if (!job) throw std::runtime_error(job.error().text);
    return recorder.until_final(*job);
  }

  // Members are built in the order written and the constructor body uses all of the fakes. The
  // recorder must stay below the board, because it registers itself there as soon as it is built.
  platform::runtime::Runtime runtime{2};
  test::FakeLlmServer ollama{test::FakeLlmKind::ollama};
  test::FakeLlmServer other{test::FakeLlmKind::openai};
  test::FakeInferenceCell cell;
  std::shared_ptr<SharedClientConfig> config = std::make_shared<SharedClientConfig>();
  std::shared_ptr<PeerState> peer_state = std::make_shared<PeerState>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ModelRunBoard> board = std::make_shared<ModelRunBoard>();
  RunRecorder recorder{*board};
  SharedLlmRegistry registry;
  std::optional<std::string> admin_token;
  std::shared_ptr<ModelRunContext> context_;
};

TEST_F(ModelRuns, RequestsAreCheckedBeforeAnyRunStarts) {
  // The sixth row has a blank model too, yet the complaint is about hf_repo: for a cell the
  // repository is what counts. A server_id of blanks is an unknown server, not a missing one.
  const std::vector<std::tuple<ModelRunLocalBody, unsigned, std::string>> cases{
      {{.model = "  "}, 400, "model required"},
      {{.model = "bad name;rm"}, 400, "invalid model name"},
      {{.model = "m", .server_id = " "}, 400, "server not found"},
      {{.model = "m", .server_id = "oa"}, 400, "server_id is only valid for devavizid-urod servers"},
      {{.model = "m", .server_id = "off"}, 400, "server is not attached"},
      {{.model = " ", .server_id = "cell", .hf_repo = " "}, 400, "hf_repo required"},
      {{.model = "x", .server_id = "cell", .hf_repo = "a/b/c"}, 400, "invalid huggingface repo id"},
      {{.model = "x", .server_id = "cell", .hf_repo = "a/b?x=1"}, 400, "invalid huggingface repo id"},
      {{.model = "x", .server_id = "cell", .hf_repo = "../b"}, 400, "invalid huggingface repo id"},
  };
  for (const auto& [body, status, text] : cases) {
    const auto refused = start(body);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().status, status) << text;
    EXPECT_EQ(refused.error().text, text);
  }
  // A refused request leaves no entry behind.
  EXPECT_TRUE(board->snapshot().empty());
  // Syncing with an empty config takes all servers away, so a valid request now gets 503 rather
  // than 400.
  runtime.block_on(sync_llm_registry_api(*registry, ClientConfig{}));
  EXPECT_EQ(start({.model = "m"}).error().status, 503u);
}

TEST_F(ModelRuns, OllamaRunGoesFromDownloadingThroughWarmingToReadyAndRebuildsTheWholeView) {
  const std::string stream = test::FakeLlmServer::pull_stream(1000, 4);
  std::vector<std::string> pieces;
  // Pieces of 11 bytes cut the JSON lines at arbitrary places, so the reader has to join pieces
  // until a line is complete.
  for (std::size_t at = 0; at < stream.size(); at += 11) pieces.push_back(stream.substr(at, 11));
  ollama.set_pull_pieces(pieces);
  const auto views = run({.model = "  llama-local  "});
  // The entry at 0 comes from the start of the run, and the next four from the stream's steps of
  // 250 out of 1000: 25, 50, 75 and 100. Warming and ready both stay at 100.
  EXPECT_EQ(statuses(views), (std::vector<std::string>{"downloading", "downloading", "downloading",
                                                       "downloading", "downloading", "warming", "ready"}));
  EXPECT_EQ(percents(views), (std::vector<int>{0, 25, 50, 75, 100, 100, 100}));
  EXPECT_EQ(views.front().message, "Starting local download");
  // A progress report clears the starting message.
  EXPECT_FALSE(views[1].message);
  EXPECT_EQ(views.back().message, "Model is ready locally");
  EXPECT_EQ(views.back().model, "llama-local");
  // The pull is the first request this server sees, so attaching it in the fixture sent it
  // nothing.
  EXPECT_EQ(ollama.requests().front().path, "/api/pull");

  // The view published afterwards (as each server answers) comes to hold
  // every server's models, not one listing.
  const std::vector<std::string> every{"llama-local", "gpt-local", "cell-model"};
  // Reads the names inside with(), and gives an empty list while nothing has been published.
  const auto published_names = [&] {
    return peer_state->with([](PeerStateRecord& p) {
      return p.local_catalog ? p.local_catalog->model_names : std::vector<std::string>();
    });
  };
  // "ready" may be seen before the catalogue is complete, so this polls for up to 1000 times 10
  // ms, or 10 s. The comparison includes order, which follows the servers' order in the config.
  for (int i = 0; i < 1000 && published_names() != every; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(published_names(), every);
}

TEST_F(ModelRuns, OllamaRunsThatBreakEndFailedWithoutAPercentage) {
  // The first stream splits the key "error" across two pieces, and the text keeps its JSON quotes.
  // The second stops in the middle of a line, so the unfinished rest must count as an early end
  // and not as success.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"{\"completed\":10,\"total\":100}\n", "{\"err", "or\":\"disk full\"}\n"}, "\"disk full\""},
      {{"{\"completed\":10,\"total\":100}\n{\"completed\":20,\"to"}, std::string(kPullEndedEarlyText)},
  };
  for (const auto& [pieces, message] : cases) {
    ollama.set_pull_pieces(pieces);
    const auto views = run({.model = "m"});
    ASSERT_FALSE(views.empty());
    EXPECT_EQ(views.back().status, "failed");
    EXPECT_EQ(views.back().message, message);
    // The 10 percent reported before the break is dropped from the final entry.
    EXPECT_FALSE(views.back().progress_pct);
    EXPECT_EQ(std::ranges::count(statuses(views), std::string("warming")), 0);
  }
  // Neither the fixture's sync nor a failed run publishes a catalogue.
  EXPECT_EQ(generation->load(), 0u);
}

TEST_F(ModelRuns, CellRunNeedsTheAdminTokenAndFollowsTheJob) {
  cell.require_admin_token("s3cret");
  cell.set_job_statuses({"queued", "running", "importing", "ok"});
  // No token is set yet, so the cell turns the pull down after the run has already shown
  // "downloading".
  const auto refused =
      run({.model = "shown", .server_id = "cell", .hf_repo = "owner/name", .quant = " q8_0 "});
  EXPECT_EQ(statuses(refused), (std::vector<std::string>{"queued", "downloading", "failed"}));
  EXPECT_EQ(refused.back().message,
            "devavizid-urod rejected pull: admin token required (set Admin token in server settings)");

  admin_token = "s3cret";
  // A blank model takes the trimmed repository as its name, and a missing quant becomes Q4_K_M.
  const auto views = run({.model = " ", .server_id = "cell", .hf_repo = " owner/name "});
  // 0 and 10 come before the job is followed. The job's words then move it on: queued to 20,
  // running to 60, importing to 80 and ok to 95 as "loading", with 100 once it is ready.
  EXPECT_EQ(percents(views), (std::vector<int>{0, 10, 20, 60, 80, 95, 100}));
  EXPECT_EQ(statuses(views), (std::vector<std::string>{"queued", "downloading", "downloading", "downloading",
                                                       "importing", "loading", "ready"}));
  EXPECT_EQ(views[1].message, "Pulling owner/name (Q4_K_M)");
  EXPECT_EQ(views.back().model, "owner/name");
  const auto requests = cell.requests();
  // Searched from the end, so that the pull of the second run is found and not one sent by the
  // refused run.
  const auto pull =
      std::ranges::find(requests | std::views::reverse, std::string("POST"), &test::RecordedRequest::method);
  ASSERT_NE(pull, (requests | std::views::reverse).end());
  EXPECT_EQ(pull->body, R"({"quant":"Q4_K_M","repo":"owner/name"})");
  EXPECT_EQ(pull->headers.get("Authorization"), "Bearer s3cret");
}

TEST_F(ModelRuns, CellJobsThatFailOrNeverFinishEndFailed) {
  // A failed job without an error text gets a general message, and otherwise the cell's own text
  // is passed on. "OK" in capitals is not a known status, so the words are matched by case.
  const std::vector<std::tuple<std::vector<std::string>, std::optional<std::string>, std::string>> cases{
      {{"running", "failed"}, std::nullopt, "devavizid-urod pull failed"},
      {{"failed"}, std::string("no space"), "no space"},
      {{"OK"}, std::nullopt, "parse pull job status"},
  };
  for (const auto& [words, error, message] : cases) {
    cell.set_job_statuses(words, error);
    EXPECT_EQ(run({.model = "m", .server_id = "cell", .hf_repo = "o/n"}).back().message, message);
  }
  // A job that stays queued is given up at the deadline.
  cell.set_job_statuses({"queued"});
  // Changed between runs, after the earlier ones have reached their final entry. At 5 ms a poll,
  // 60 ms leaves room for about a dozen answers of "queued".
  context_->cell_poll = {.interval = std::chrono::milliseconds(5), .deadline = std::chrono::milliseconds(60)};
  const auto stuck = run({.model = "m", .server_id = "cell", .hf_repo = "o/n"});
  EXPECT_EQ(stuck.back().status, "failed");
  EXPECT_NE(stuck.back().message->find("did not finish"), std::string::npos);
}

TEST(ModelRunBoard, LateProgressNeverUndoesALaterStepOrAHigherPercentage) {
  ModelRunBoard board;
  board.report_progress("j", 5);  // no entry yet: nothing
  board.update("j", "m", "downloading", "Starting local download", 0);
  board.report_progress("j", 40);
  // 30 arrives after 40 and is ignored, so the percentage never falls.
  board.report_progress("j", 30);
  EXPECT_EQ(board.snapshot().front().progress_pct, 40);
  EXPECT_FALSE(board.snapshot().front().message);
  board.update("j", "m", "warming", "Download complete; warming model", 100);
  // Progress counts just while the entry is downloading. If this late 100 were accepted, it would
  // turn "warming" back or wipe its message.
  board.report_progress("j", 100);
  EXPECT_EQ(board.snapshot().front().status, "warming");
  EXPECT_EQ(board.snapshot().front().message, "Download complete; warming model");

  // The entry keeps the model it was created with: "other" is passed here, but "m" is still
  // expected below.
  board.update("j", "other", "failed", "boom", std::nullopt);
  board.update("k", "m2", "queued", std::nullopt, 0);
  const auto views = board.snapshot();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].model, "m");
  const json first = json::parse(platform::json::write(views));
  // A missing percentage is left out of the board's JSON altogether, unlike in the lobby frames,
  // where it is written as null.
  EXPECT_FALSE(first[0].contains("progress_pct"));
  // Past the limit the oldest finished entry makes room; running ones stay.
  for (std::size_t i = 0; i < kRunBoardLimit + 10; ++i) {
    board.update("r" + std::to_string(i), "m", i == 5 ? "downloading" : "ready", std::nullopt, 100);
  }
  // With "j" and "k" there were twelve entries too many. The failed "j" goes, then r0 to r4 and r6
  // to r11, while the queued "k" and the downloading r5 stay.
  const auto kept = board.snapshot();
  EXPECT_EQ(kept.size(), kRunBoardLimit);
  EXPECT_EQ(kept.front().job_id, "k");
  EXPECT_EQ(std::ranges::count(kept, std::string("r5"), &LocalModelRunView::job_id), 1);
  // rfind with position 0 tests for a prefix, which leaves out the time at the end. The entries
  // are the copy taken before the loop.
  EXPECT_EQ(platform::json::write(views[1]).rfind(
                R"({"job_id":"k","model":"m2","status":"queued","progress_pct":0,"updated_at_unix":)", 0),
            0u);
}

}  // namespace
}  // namespace zurera

namespace zurera {
namespace {

// A lobby socket that keeps every frame.
class RecordingSink : public LobbySocketSink {
 public:
  boost::asio::awaitable<Result<void>> send_text(std::string frame) override {
    std::lock_guard lock(mutex_);
    // Parsing here makes a frame that is not valid JSON throw at once. The lock is never held
    // across a suspension, as this coroutine has none.
    frames_.push_back(json::parse(frame));
    co_return Result<void>();
  }
  std::vector<json> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<json> frames_;
};

// Adds the lobby's way of starting a model to the same servers and config.
class LobbyModelStart : public ModelRuns {
 protected:
  std::vector<json> start_model(ModelStartAsk ask) {
    auto sink = std::make_shared<RecordingSink>();
    // Blocks until the task has ended, so the frames returned are complete and need no waiting,
    // unlike the board's entries.
    runtime.block_on(model_start_task(context_, sink, std::move(ask)));
    return sink->frames();
  }
};

TEST_F(LobbyModelStart, ProgressFramesGoOutInOrderThenTheModelsOfEveryServer) {
  const std::string stream = test::FakeLlmServer::pull_stream(1000, 4);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += 9) pieces.push_back(stream.substr(at, 9));
  ollama.set_pull_pieces(pieces);
  const auto frames = start_model({.req_id = "r1", .model = "llama-local", .user_approved = true});
  // One starting frame, five for the download, then warming, ready and the model list.
  ASSERT_EQ(frames.size(), 9u);
  // The frame was parsed and is written again with sorted keys, so this checks its content and not
  // the order in which it was sent.
  EXPECT_EQ(
      frames[0].dump(),
      R"({"message":"Starting model download","progress_pct":0,"req_id":"r1","status":"downloading","type":"reportmodelstartprogress"})");
  for (std::size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(frames[i].at("status"), "downloading");
    EXPECT_FALSE(frames[i].contains("message"));
  }
  std::vector<int> seen;
  for (std::size_t i = 1; i <= 5; ++i) seen.push_back(frames[i].at("progress_pct"));
  // 100 comes twice here, while the board's entries show it once during the download, so a reader
  // of these frames cannot expect each percentage to be higher than the last.
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100, 100}));
  EXPECT_EQ(frames[6].at("status"), "warming");
  EXPECT_EQ(frames[7].at("status"), "ready");
  EXPECT_EQ(frames[7].at("message"), "Model is ready");
  EXPECT_EQ(frames[8].at("type"), "updatemodels");
  EXPECT_EQ(frames[8].at("accepting_jobs"), true);
  // Published as the servers answered (each answer that changed it).
  EXPECT_GE(generation->load(), 1u);
  // The catalogue is copied out inside with(), so it can be examined afterwards without holding
  // the state.
  const auto published = peer_state->with([](PeerStateRecord& p) { return p.local_catalog; });
  ASSERT_TRUE(published);
  EXPECT_EQ(published->model_names.size(), 3u);
}

TEST_F(LobbyModelStart, UnapprovedInvalidOrImpossibleStartsReportOnlyTheFailure) {
  // Both are stopped before "downloading" is reported: the first lacks approval, the second has
  // approval but a name with path parts.
  const std::vector<std::pair<ModelStartAsk, std::string>> cases{
      {{.req_id = "a", .model = "m", .user_approved = false}, "model start was not approved"},
      {{.req_id = "b", .model = "../../etc", .user_approved = true}, "invalid model name"},
  };
  for (const auto& [ask, message] : cases) {
    const auto frames = start_model(ask);
    ASSERT_EQ(frames.size(), 1u) << message;
    EXPECT_EQ(frames[0].at("status"), "failed");
    EXPECT_EQ(frames[0].at("message"), message);
    // A lobby reads the percentage in every report: none is written as null.
    ASSERT_TRUE(frames[0].contains("progress_pct")) << message;
    EXPECT_TRUE(frames[0].at("progress_pct").is_null());
  }
  // Neither start got as far as contacting Ollama.
  EXPECT_TRUE(ollama.requests().empty());

  // The setting approves without the user; a pull the server refuses fails after "downloading".
  config->update([](ClientConfig& c) { c.auto_approve_run_model_request = true; });
  ollama.fail_path("/api/pull", test::FakeReply::text(404, "unknown model"));
  const auto refused = start_model({.req_id = "c", .model = "m"});
  ASSERT_EQ(refused.size(), 2u);
  // The server's reply body is added to the message, so the reason reaches the lobby.
  EXPECT_EQ(refused[1].at("message"), "pull failed: unknown model");

  // This empties the registry but not the shared config, so approval still holds and the start
  // fails for lack of a server.
  runtime.block_on(sync_llm_registry_api(*registry, ClientConfig{}));
  EXPECT_EQ(start_model({.req_id = "d", .model = "m"}).back().at("message"),
            "No Ollama server attached for model start");
}

}  // namespace
}  // namespace zurera
