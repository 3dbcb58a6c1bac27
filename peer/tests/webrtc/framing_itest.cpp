// Plaintext request frames over a real data channel (two webrtcbin peer
// connections in one process).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/webrtc/tests/loopback_pair.hpp"
#include "webrtc/dc_framing.hpp"

namespace zurera {
namespace {

using platform::webrtc::testing::LoopbackPair;

// Every test starts on a freshly connected pair: side a sends, and whatever crosses the channel
// piles up in `pair_.b.received` in order of arrival.
class DcFraming : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pair_.connect(), ""); }
  // A text that does not parse fails the test but is left out of the result, so a caller's size
  // check also shows it as a missing frame.
  std::vector<DataChannelMessage> received_frames() {
    std::vector<DataChannelMessage> frames;
    for (const auto& text : pair_.b.received) {
      auto frame = deserialize_data_channel_message(text);
      EXPECT_TRUE(frame) << text;
      if (frame) frames.push_back(*frame);
    }
    return frames;
  }
  LoopbackPair pair_;
};

TEST_F(DcFraming, ARequestArrivesAsStartChunksAndEndThatJoinToTheBody) {
  // Quotes double when escaped into a chunk, multi-byte characters straddle piece ends.
  nlohmann::json body = {{"model", "m"}, {"messages", nlohmann::json::array()}};
  // Each entry dumps to about 48 bytes, so 400 of them give a body of roughly 19 kB, enough to
  // need several pieces.
  for (int i = 0; i < 400; ++i)
    body["messages"].push_back({{"role", "user"}, {"content", "\"q\" é€😀 " + std::to_string(i)}});
  const std::string body_text = body.dump();
  auto sent =
      pair_.run(send_dc_proxy_request_chunked(*pair_.a.channel, "peer:req-1", "/v1/chat/completions", body));
  ASSERT_TRUE(sent) << sent.error();
  // The expected count comes from the same splitter the sender relies on, so the test holds if the
  // piece size changes. More than two pieces guarantees a chunk that is neither first nor last.
  const std::size_t pieces = split_utf8_chunks(body_text, kDcBodyPieceBytes).size();
  ASSERT_GT(pieces, 2u);
  // One start and one end frame surround the pieces. The send finishing says nothing about arrival
  // on b, hence the wait.
  ASSERT_TRUE(pair_.run_until([&] { return pair_.b.received.size() == pieces + 2; }));
  // Pieces are measured on the raw body, the limit on the serialized frame; escaping the quotes
  // must not push a frame past it.
  for (const auto& text : pair_.b.received) EXPECT_LE(text.size(), kDcFrameLimit);

  const auto frames = received_frames();
  ASSERT_EQ(frames.size(), pieces + 2);
  EXPECT_EQ(frames.front(), (DataChannelMessage{ProxyRequestStart{"peer:req-1", "/v1/chat/completions"}}));
  std::string joined;
  // Skips the start and end frames, so frame 1 carries seq 0.
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const auto* chunk = std::get_if<ProxyRequestChunk>(&frames[i].value);
    ASSERT_NE(chunk, nullptr) << i;
    EXPECT_EQ(chunk->req_id, "peer:req-1");
    EXPECT_EQ(chunk->seq, i - 1);
    joined += chunk->chunk;
  }
  EXPECT_EQ(joined, body_text);
  EXPECT_EQ(frames.back(), (DataChannelMessage{ProxyRequestEnd{"peer:req-1"}}));
}

TEST_F(DcFraming, AFrameOfTheLimitIsSentAndOneByteMoreIsRefused) {
  // Size of the frame around an empty chunk. Since 'a' is never escaped, each one adds exactly one
  // byte: overhead + (8192 - overhead) lands on the limit.
  const std::size_t overhead =
      serialize_data_channel_message(DataChannelMessage{ProxyResponseChunk{"r", ""}}).size();
  const DataChannelMessage at_limit{ProxyResponseChunk{"r", std::string(kDcFrameLimit - overhead, 'a')}};
  const DataChannelMessage over_limit{
      ProxyResponseChunk{"r", std::string(kDcFrameLimit - overhead + 1, 'a')}};
  // The refused frame goes first: had it been sent anyway, it would be the first text on b and
  // fail the size check at the end.
  auto refused = pair_.run(serialize_dc_message_checked(*pair_.a.channel, over_limit));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "internal error: serialized message is 8193 bytes (limit 8192)");
  auto sent = pair_.run(serialize_dc_message_checked(*pair_.a.channel, at_limit));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(pair_.run_until([&] { return pair_.b.received.size() == 1; }));
  EXPECT_EQ(pair_.b.received[0].size(), kDcFrameLimit);
}

TEST_F(DcFraming, ASendOnAClosedChannelFailsBeforeTheEndFrame) {
  pair_.a.channel->close();
  nlohmann::json body = {{"x", std::string(5000, 'y')}};
  // Only the failure is checked, not its text or the frame at which it occurred.
  auto sent = pair_.run(send_dc_proxy_request_chunked(*pair_.a.channel, "r2", "/p", body));
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace zurera
