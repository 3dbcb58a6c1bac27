// The frames of one lobby session, as the fake lobby logged them, against a
// golden log: each lobby message pushed to the peer, with the frames the peer
// answers it with (none for most).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/client_config_file.hpp"
#include "peer/tests/support/lobby_session_fixture.hpp"
#include "peer/tests/support/run_on.hpp"
#include "peer/tests/support/stdout_capture.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using test::FakeLobby;
using test::LobbySessionTest;

// One entry of the log: who sent it ('<' the lobby, '>' the peer) and its text,
// with {peer} and {cluster} standing for the session's ids.
struct LoggedFrame {
  char from;
  std::string text;
};

// A lobby message pushed to the peer, a change made before it, and the
// frames that follow it in the log.
struct GoldenStep {
  std::string pushed;
  std::function<void(ClientConfig&)> before;
  std::vector<LoggedFrame> follows;
};

std::string fill(std::string text, const std::string& peer, const std::string& cluster) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{peer}", peer}, {"{cluster}", cluster}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// The peer's frames byte for byte; the lobby's (the fake writes its members
// in its own order) as JSON values, or as text when they are not JSON.
bool same_frame(const LoggedFrame& expected, const FakeLobby::Frame& seen) {
  if ((expected.from == '>') != seen.from_peer) return false;
  if (seen.from_peer) return expected.text == seen.text;
  const json want = json::parse(expected.text, nullptr, false);
  const json got = json::parse(seen.text, nullptr, false);
  return want.is_discarded() || got.is_discarded() ? expected.text == seen.text : want == got;
}

std::string describe(const std::vector<FakeLobby::Frame>& log) {
  std::string out;
  for (const auto& frame : log) out += std::string(frame.from_peer ? "> " : "< ") + frame.text + "\n";
  return out;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kTurnList =
    R"([{"urls":["turn:127.0.0.1:3478"],"username":"golden","credential":"turn-s3cret"}])";
constexpr const char* kStunList = R"([{"urls":["stun:127.0.0.1:3478"]}])";

TEST_F(LobbySessionTest, EachLobbyMessageIsAnsweredAsTheGoldenFrameLogSays) {
  test::ScopedEnv poll("ZURERA_MODEL_POLL_SECS", "3600");  // no tick during the test
  FakeLobby::Cluster strict = FakeLobby::Cluster::named("golden");
  strict.required_attestation_flags = 1;
  strict = lobby_->add_cluster(strict);
  // The session starts on the signed list (STUN); the registration brings TURN credentials.
  lobby_->set_ice_servers(kTurnList, kStunList);
  test::SessionPeer peer(rt_, *lobby_, "svc-golden", strict);
  peer.state->lobby_state->with([](LobbyState::Data& s) {
    s.peer_info = PeerInfo{52.5, 13.4, "AS3320", "Berlin", "Germany"};
  });
  peer.state->config->update([](ClientConfig& c) { c.auto_approve_inference_connections = true; });

  const std::vector<LoggedFrame> opening = {
      {'<', R"({"type":"registered","name":"{peer}","cluster_id":"{cluster}","cluster_name":"golden",)"
            R"("required_attestation_flags":1,"ice_servers":)" +
                std::string(kTurnList) + "}"},
      {'>',
       R"({"type":"updatepeerinfo","lat":52.5,"lon":13.4,"asn":"AS3320","city":"Berlin","country":"Germany"})"},
      {'>', R"({"type":"updatemodels","models":[],"accepting_jobs":true})"},
      {'<', R"({"type":"availablemodels","models":[]})"},
  };
  auto maintenance = [](ClientConfig& c) {
    c.clusters[0].accepting_jobs = false;
    c.auto_approve_run_model_request = true;
  };
  const std::vector<GoldenStep> steps = {
      {R"({"type":"connectoffer","req_id":"r1","model":"llama","requested_by":"peer-b","requested_by_attestation_flags":1})",
       {},
       {{'>', R"({"type":"respondconnectoffer","req_id":"r1","accept":true})"}}},
      {R"({"type":"connectoffer","req_id":"r2","model":"llama","requested_by":"peer-c","requested_by_attestation_flags":0})",
       {},
       {{'>', R"({"type":"respondconnectoffer","req_id":"r2","accept":false})"}}},
      // Queued for the user, recorded, or waited for by nobody: no answer.
      {R"({"type":"modelstartoffer","req_id":"s1","model":"qwen","requested_by":"peer-b","estimated_vram_mb":2048})",
       {},
       {}},
      {R"({"type":"modelstartupdate","req_id":"s9","model":"qwen","status":"downloading","progress_pct":40})",
       {},
       {}},
      {R"({"type":"availablemodels","models":[{"name":"m","_peer_count":2}]})", {}, {}},
      {R"({"type":"peersformodel","req_id":"g1","model":"m","peers":["peer-p"]})", {}, {}},
      {R"({"type":"connectupdate","req_id":"connect_999","model":"m","status":"approved","provider_peer":"peer-p"})",
       {},
       {}},
      {R"({"type":"route","to":"{peer}","from":"peer-b","payload":{"cluster_id":"elsewhere","sdp":"v=0","sdp_type":"offer"}})",
       {},
       {}},
      {R"({"type":"peerreportack","target_peer_id":"peer-z","report_count":1,"banned":false})", {}, {}},
      {R"({"type":"peerbanned","peer_id":"peer-z","report_count":3})", {}, {}},
      {"not json", {}, {}},
      {R"({"type":"updatemodels","models":[]})", {}, {}},  // a peer's message: ignored
      // Registered again: the location and the advertisement go out again, unchanged.
      {R"({"type":"registered","name":"{peer}","cluster_id":"{cluster}"})",
       {},
       {{'>', opening[1].text}, {'>', opening[2].text}, {'<', opening[3].text}}},
      // In maintenance, offers are refused even with auto-approval.
      {R"({"type":"modelstartoffer","req_id":"s2","model":"qwen","requested_by":"peer-b","estimated_vram_mb":1})",
       maintenance,
       {{'>', R"({"type":"respondmodelstart","req_id":"s2","accept":false})"}}},
      {R"({"type":"connectoffer","req_id":"r3","model":"llama","requested_by":"peer-b","requested_by_attestation_flags":1})",
       {},
       {{'>', R"({"type":"respondconnectoffer","req_id":"r3","accept":false})"}}},
  };

  auto log = [&] {
    std::vector<FakeLobby::Frame> out;
    for (auto& frame : lobby_->frames()) {
      if (frame.peer_id == peer.peer_id) out.push_back(std::move(frame));
    }
    return out;
  };
  std::vector<LoggedFrame> golden = opening;
  std::shared_ptr<LobbySession> session;
  std::optional<Running> running;
  {
    // What the session prints while it starts, for the credential check below.
    test::StdoutToFile out(config_dir_.path() / "out.txt");
    test::StdoutToFile err(config_dir_.path() / "err.txt", STDERR_FILENO);
    session = open(peer);
    if (session) {
      running.emplace(run(session));
      test::eventually([&] { return log().size() >= golden.size(); });
    }
  }
  ASSERT_TRUE(session);
  ASSERT_EQ(log().size(), golden.size()) << describe(log());

  for (const auto& step : steps) {
    if (step.before) peer.state->config->update(step.before);
    const std::string pushed = fill(step.pushed, peer.peer_id, strict.id);
    ASSERT_TRUE(lobby_->send_frame(peer.peer_id, strict.id, pushed));
    golden.push_back({'<', step.pushed});
    golden.insert(golden.end(), step.follows.begin(), step.follows.end());
    ASSERT_TRUE(test::eventually([&] { return log().size() >= golden.size(); })) << "after " << pushed << "\n"
                                                                                 << describe(log());
  }
  const auto seen = log();
  ASSERT_EQ(seen.size(), golden.size()) << describe(seen);
  for (std::size_t i = 0; i < golden.size(); ++i) {
    LoggedFrame expected{golden[i].from, fill(golden[i].text, peer.peer_id, strict.id)};
    ASSERT_TRUE(same_frame(expected, seen[i]))
        << "frame " << i << ": expected " << expected.from << " " << expected.text << "\n"
        << describe(seen);
  }

  // The registration's flags reached the membership and the file; its TURN
  // list replaced the session's and the peer's ICE servers, and its
  // credential reached no log line.
  EXPECT_EQ(load_client_config().clusters.at(0).required_attestation_flags, 1u);
  const auto turn = read_ice_server_list(kTurnList).value();
  EXPECT_EQ(test::run_on(session->strand,
                         [&] { return session->ice_servers.with([](auto& list) { return list; }); }),
            turn);
  EXPECT_EQ(peer.state->ice_servers->get(), turn);
  const std::string out = file_text(config_dir_.path() / "out.txt");
  const std::string err = file_text(config_dir_.path() / "err.txt");
  EXPECT_NE(out.find("🧊 ICE: STUN-only (1 server entries)"), std::string::npos) << out;
  EXPECT_NE(out.find("🧊 ICE refreshed from lobby (TURN credentials)"), std::string::npos) << out;
  EXPECT_EQ((out + err).find("turn-s3cret"), std::string::npos) << out << err;

  finish(*running);
}

}  // namespace
}  // namespace zurera
