/*
 * GoogleTest cases that pin the small rules a lobby session rests on: reading its settings,
 * admitting offers, guarding strand-owned tables, wording and matching lobby messages, and pacing
 * restarts. Most cases call a function with plain values and compare the result, often from a
 * table of inputs and expected outputs. Time is passed in as an argument, so lifetimes and pauses
 * are tested without waiting. Only the strand test runs an io_context, and its misuse cases must
 * end the process.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "lobby_session/connect_allowance.hpp"
#include "lobby_session/lobby_session.hpp"
#include "lobby_session/message_handler.hpp"
#include "lobby_session/offer_answers.hpp"
#include "lobby_session/session_env.hpp"
#include "lobby_session/session_keeper.hpp"
#include "network/lobby_state.hpp"
#include "peer/tests/support/scoped_env.hpp"

namespace zurera {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The text must be a number as a whole or the default of 30 applies: a space on either side, a
// trailing letter or a minus sign rejects it. One leading plus is allowed, and "0" stays 0 rather
// than counting as unset. The twenty nines exceed the 64-bit maximum of about 1.8e19, so overflow
// also gives 30 instead of a wrapped or clamped value.
TEST(SessionEnv, ModelPollSecondsAcceptOnlyPlainDigits) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 30}, {"45", 45}, {"+45", 45}, {" 45", 30}, {"45 ", 30},
      {"-5", 30},         {"+", 30},  {"", 30},    {"0", 0},    {"99999999999999999999", 30},
      {"4x", 30}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(model_poll_secs_from(value), expected) << value.value_or("(unset)");
  }
}

TEST(SessionEnv, WebSocketBaseFollowsTheLobbyAddress) {
  // Keeps a value from the surrounding environment out of the first two checks, where the
  // address's own scheme picks ws or wss and the trailing slash is dropped.
  test::ScopedEnv tls("ZURERA_LOBBY_TLS", std::nullopt);
  EXPECT_EQ(lobby_ws_base_url("http://lobby.example:8080/"), "ws://lobby.example:8080");
  EXPECT_EQ(lobby_ws_base_url("https://secure.example:8443"), "wss://secure.example:8443");
  // Here the address has no scheme, so the variable decides. This guard is declared later and is
  // therefore destroyed first, which makes the two guards unwind in the right order.
  test::ScopedEnv tls_on("ZURERA_LOBBY_TLS", "1");
  EXPECT_EQ(lobby_ws_base_url("plain.example:9000"), "wss://plain.example:9000");
}

TEST(SessionEnv, IceChoiceLineNamesTurnOnlyForTheLowerCaseScheme) {
  auto list = [](std::vector<std::string> urls, std::optional<std::string> credential = std::nullopt) {
    return std::vector<IceServerConfig>{IceServerConfig{std::move(urls), "user", std::move(credential)}};
  };
  EXPECT_EQ(ice_choice_line(list({"stun:a:3478"})), "🧊 ICE: STUN-only (1 server entries)");
  // The count is of server entries, not URLs: this single entry holds two URLs and still reads as
  // 1.
  EXPECT_EQ(ice_choice_line(list({"stun:a:3478", "turns:b:5349"}, "s3cret")),
            "🧊 ICE: TURN relay configured (1 server entries)");
  EXPECT_EQ(ice_choice_line(list({"TURN:b:3478"}, "s3cret")), "🧊 ICE: STUN-only (1 server entries)");
  EXPECT_EQ(ice_choice_line(default_ice_servers()), "🧊 ICE: STUN-only (1 server entries)");
  // The credential never shows.
  EXPECT_EQ(ice_choice_line(list({"turn:b:3478"}, "s3cret")).find("s3cret"), std::string::npos);
}

TEST(SessionEnv, DefaultIceServerIsOnePublicStunServer) {
  const auto defaults = default_ice_servers();
  // ASSERT rather than EXPECT, because the lines below index the first element and must not run on
  // an empty list.
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_TRUE(defaults[0].urls.at(0).starts_with("stun:"));
  EXPECT_TRUE(defaults[0].urls.at(0).ends_with(":19302"));
}

TEST(SessionEnv, CertificatesAreCheckedExceptForALoopbackLobbyWithoutACaFile) {
  test::ScopedEnv tls("ZURERA_LOBBY_TLS", "1");
  EXPECT_FALSE(lobby_socket_options("127.0.0.1:8443", "").verify_tls);
  EXPECT_FALSE(lobby_socket_options("localhost:8443", "").verify_tls);
  EXPECT_TRUE(lobby_socket_options("127.0.0.1:8443", "/tmp/ca.pem").verify_tls);
  EXPECT_TRUE(lobby_socket_options("lobby.zurera.network", "").verify_tls);
  EXPECT_TRUE(lobby_socket_options("10.1.2.3:8443", "").verify_tls);
  const auto options = lobby_socket_options("lobby.zurera.network", "");
  // These are ceilings, not exact values, so either limit can be lowered without touching the
  // test.
  EXPECT_LE(options.max_message_size, 4u * 1024 * 1024);
  EXPECT_LE(options.queue_capacity, 128u);
}

TEST(ConnectAllowances, AdmitOneOfferOfTheApprovedRequesterWithinTheLifetime) {
  using Clock = ConnectAllowanceTable::Clock;
  // One base time feeds all the calls, so the edges of the 60s lifetime are hit exactly, whatever
  // the speed of the machine.
  const auto t0 = Clock::now();
  ConnectAllowanceTable table(60s);
  table.grant("connect_1", "peer-a", "llama", t0);
  EXPECT_EQ(table.consume("connect_1", "peer-a", t0 + 59s), "llama");
  EXPECT_EQ(table.consume("connect_1", "peer-a", t0 + 59s), std::nullopt);  // used up

  // Another peer's offer under the same id is refused and leaves the requester's allowance.
  table.grant("connect_2", "peer-a", "llama", t0);
  EXPECT_EQ(table.consume("connect_2", "peer-b", t0 + 1s), std::nullopt);
  EXPECT_EQ(table.consume("connect_2", "peer-a", t0 + 1s), "llama");

  table.grant("connect_3", "peer-a", "llama", t0);
  // The lifetime excludes its end: an allowance granted at t0 is still good at 59s and refused at
  // 60s.
  EXPECT_EQ(table.consume("connect_3", "peer-a", t0 + 60s), std::nullopt);  // expired at the lifetime

  table.grant("connect_4", "peer-a", "old", t0);
  table.grant("connect_4", "peer-a", "new", t0 + 10s);  // replaced
  table.grant("connect_5", "peer-c", "m", t0 + 80s);    // purges what expired
  // The second grant of connect_4 restarts its lifetime at 10s, so it ends at 70s. The grant at
  // 80s drops it, and connect_5 alone remains.
  EXPECT_EQ(table.size(), 1u);
}

// Every peer counts its connect request ids from 1, so two friends' requests
// reach one provider under the same id: each friend's allowance stands.
TEST(ConnectAllowances, EqualIdsOfTwoRequestersAreTwoAllowances) {
  using Clock = ConnectAllowanceTable::Clock;
  const auto t0 = Clock::now();
  ConnectAllowanceTable table(60s);
  table.grant("connect_1", "peer-a", "chat", t0);
  table.grant("connect_1", "peer-b", "code", t0 + 1s);
  EXPECT_EQ(table.size(), 2u);
  // The refusal must leave both allowances in place, since the next two lines still consume them.
  EXPECT_EQ(table.consume("connect_1", "peer-c", t0 + 2s), std::nullopt);  // nobody else's
  EXPECT_EQ(table.consume("connect_1", "peer-a", t0 + 2s), "chat");
  EXPECT_EQ(table.consume("connect_1", "peer-b", t0 + 2s), "code");
  EXPECT_EQ(table.consume("connect_1", "peer-b", t0 + 2s), std::nullopt);  // used up
}

// The session's tables take no lock: a caller off the session's strand
// would race its tasks, so it ends the process rather than go on.
TEST(StrandOwnedDeathTest, ATableServesItsStrandAndNoOneElse) {
  boost::asio::io_context io;
  const boost::asio::any_io_executor strand = boost::asio::make_strand(io);
  StrandOwned<std::vector<int>> table("test table", strand);
  std::size_t seen = 0;
  // Posting only queues the handler. It runs inside io.run() below, on the strand, which is why
  // both accesses are allowed and why seen is read only after run() returns.
  boost::asio::post(strand, [&] {
    table.with([](std::vector<int>& values) { values.push_back(7); });
    seen = table.with([](std::vector<int>& values) { return values.size(); });
  });
  io.run();
  EXPECT_EQ(seen, 1u);
  // The test thread ran the strand's handler a moment ago but is no longer inside it, so being the
  // same thread is not enough. EXPECT_DEATH runs the statement in a child process and matches the
  // text against its stderr.
  EXPECT_DEATH(table.with([](std::vector<int>& values) { return values.size(); }),
               "the lobby session's test table was touched off the session's strand");
  // Another strand over the same io_context is someone else.
  const boost::asio::any_io_executor other = boost::asio::make_strand(io);
  // The earlier run() ended for lack of work and left the context stopped. Without restart() the
  // next run() would return at once, the posted handler would never execute and nothing would die.
  EXPECT_DEATH(
      {
        boost::asio::post(other, [&] { table.with([](std::vector<int>& values) { values.clear(); }); });
        io.restart();
        io.run();
      },
      "test table");
}

TEST(LobbyMessages, AvailableModelLines) {
  // nlohmann turns a braced list of string-keyed pairs into an object. The loaded form appears
  // only for a loaded count above zero; otherwise the peer count is shown, with a missing or
  // negative one read as 1. A name that is not a string prints as a question mark.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"name", "m"}, {"_peer_count", 3}, {"_loaded_count", 2}}, " -> m [2/3 loaded]"},
      {{{"name", "m"}}, " -> m [1 peer(s)]"},
      {{{"name", "m"}, {"_peer_count", 2}, {"_loaded_count", 0}}, " -> m [2 peer(s)]"},
      {{{"name", 5}}, " -> ? [1 peer(s)]"},
      {{{"name", "m"}, {"_peer_count", -1}}, " -> m [1 peer(s)]"},
  };
  for (const auto& [entry, line] : cases) EXPECT_EQ(available_model_line(entry), line) << entry.dump();
}

TEST(LobbyMessages, RouteRoomTest) {
  // A cluster_id that is present decides alone, even with the wrong type: 5 beside a matching
  // room_id is no match. The room_id counts only when cluster_id is absent, and a payload that is
  // not an object never matches.
  const std::vector<std::pair<json, bool>> cases = {
      {{{"cluster_id", "c1"}}, true},
      {{{"room_id", "c1"}}, true},
      {{{"cluster_id", 5}, {"room_id", "c1"}}, false},
      {{{"cluster_id", "c2"}, {"room_id", "c1"}}, false},
      {json::object(), false},
      {json::array({"c1"}), false},
  };
  for (const auto& [payload, matches] : cases)
    EXPECT_EQ(payload_matches_room(payload, "c1"), matches) << payload.dump();
}

TEST(LobbyMessages, ConnectUpdateOutcomes) {
  using Update = ProtocolMessage::ConnectUpdate;
  auto update = [](std::string status, std::optional<std::string> provider,
                   std::optional<std::string> message, std::optional<std::uint64_t> flags) {
    return Update{"connect_1", "m", std::move(status), std::move(provider), std::move(message), flags};
  };
  struct Case {
    Update update;
    bool allow_unattested;
    std::optional<ConnectOutcome> outcome;
  };
  // Three results are possible: an approval, an error text, or nullopt while the request is
  // pending. A message from the lobby takes precedence over the built-in text or the bare status.
  // With attestation required, flags of 1 pass and 2 are refused; when unattested providers are
  // allowed, missing flags pass and are reported as 0.
  const std::vector<Case> cases = {
      {update("approved", "p", std::nullopt, 1), false, ConnectOutcome(ConnectApproval{"p", 1, "m"})},
      {update("approved", std::nullopt, std::nullopt, 1), false,
       ConnectOutcome(std::unexpected("Missing provider peer"))},
      {update("approved", std::nullopt, "provider went offline", 1), false,
       ConnectOutcome(std::unexpected("provider went offline"))},
      {update("approved", "p", std::nullopt, 2), false,
       ConnectOutcome(std::unexpected("Provider is not attested"))},
      {update("approved", "p", std::nullopt, std::nullopt), true,
       ConnectOutcome(ConnectApproval{"p", 0, "m"})},
      {update("rejected", std::nullopt, "busy", std::nullopt), false,
       ConnectOutcome(std::unexpected("busy"))},
      {update("rejected", std::nullopt, std::nullopt, std::nullopt), false,
       ConnectOutcome(std::unexpected("rejected"))},
      {update("timeout", std::nullopt, std::nullopt, std::nullopt), false,
       ConnectOutcome(std::unexpected("timeout"))},
      {update("failed", std::nullopt, "gone", std::nullopt), false, ConnectOutcome(std::unexpected("gone"))},
      {update("pending", "p", std::nullopt, 1), false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto outcome = connect_update_outcome(c.update, c.allow_unattested);
    // Both sides must agree on having an outcome before either is dereferenced. The pending case
    // then has nothing more to compare.
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value()) << c.update.status;
    if (!outcome) continue;
    EXPECT_EQ(outcome->has_value(), c.outcome->has_value()) << c.update.status;
    // If one side is an approval and the other an error, neither branch runs; the expectation
    // above has already reported the mismatch.
    if (*outcome && *c.outcome) {
      EXPECT_EQ((*outcome)->provider_peer, (*c.outcome)->provider_peer);
      EXPECT_EQ((*outcome)->attestation_flags, (*c.outcome)->attestation_flags);
      EXPECT_EQ((*outcome)->model, (*c.outcome)->model);
    } else if (!*outcome && !*c.outcome) {
      EXPECT_EQ(outcome->error(), c.outcome->error());
    }
  }
}

TEST(LobbyMessages, ConnectRequestIdsCountAcrossTheProcess) {
  const std::string first = next_connect_request_id();
  const std::string second = next_connect_request_id();
  ASSERT_TRUE(first.starts_with("connect_"));
  // Skips the 8 characters of "connect_" and compares only the step between two ids, because the
  // counter is shared by the whole process and its starting value depends on what ran before.
  EXPECT_EQ(std::stoull(second.substr(8)), std::stoull(first.substr(8)) + 1);
}

TEST(LobbyMessages, ClusterIdsThatAreNotUuidsBecomeTheNilUuid) {
  // A valid id comes back in lower case, so ids that differ only in letter case compare equal as
  // text.
  EXPECT_EQ(cluster_uuid_or_nil("67E55044-10B1-426F-9247-BB680E5FE0C8").to_string(),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(cluster_uuid_or_nil("room one").to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(SessionKeeper, RestartPauseDoublesWhileFailingAndStaysBounded) {
  KeeperSettings settings;
  settings.restart_first = 100ms;
  settings.restart_cap = 1000ms;
  std::vector<long> pauses;
  // Zero stands for no pause so far, and the first failure turns it into restart_first. From there
  // each pause doubles until 800 would become 1600, which is cut to the cap of 1000 and stays
  // there.
  std::chrono::milliseconds delay{0};
  for (int i = 0; i < 8; ++i) {
    delay = next_restart_delay(delay, false, settings);
    pauses.push_back(delay.count());
  }
  EXPECT_EQ(pauses, (std::vector<long>{100, 200, 400, 800, 1000, 1000, 1000, 1000}));
  // A session that was registered starts the count again.
  EXPECT_EQ(next_restart_delay(1000ms, true, settings), 100ms);
}

}  // namespace
}  // namespace zurera
