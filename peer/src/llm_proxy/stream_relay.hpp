#pragma once
// The two relays of a streamed chat reply: one reads an attached server's
// byte stream, one reads the reply channel of a request served by a peer.
// Both cut their source into lines, run every line through the streamed reply
// rewrite (and, for /v1/responses, the Responses event shaper), and send every
// output line as one server-sent event as soon as it exists. At the end they
// send the closing lines (exactly one "data: [DONE]") and store the reply's
// debug record; the local relay also hands over the token usage. An attached
// server's stream that breaks (cut, silent past the idle time-out, or a line
// longer than the pipeline takes) gets an error event that says why, then the
// reply is cut, without closing lines or usage. A stream that carried no chat
// event (is_chat_event_payload) is no answer however it ended: until the first
// one, data lines that are no JSON and an end marker are not passed on, and
// the stream ends with an error event instead of closing lines (the local one
// cut, without usage). A client that goes away stops the relay: nothing after
// that point runs.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_compat/debug_store.hpp"
#include "agent_compat/stream_pipeline.hpp"
#include "llm_proxy/responses_stream.hpp"
#include "network/proxy_command.hpp"
#include "network/proxy_limits.hpp"
#include "platform/http/client.hpp"
#include "platform/http/response.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

struct RelaySettings {
  std::shared_ptr<AgentDebugStore> debug;  // may be null
  bool responses_mode = false;
  bool has_tools = false;
  IdClock source = system_id_clock();
};

// The line side of a relay: source text in, output lines out.
class RelayLines {
 public:
  explicit RelayLines(const RelaySettings& settings);
  void feed(std::string_view text, std::vector<std::string>& out);
  // The source ended: its last unterminated line, as a line of its own.
  void end_source(std::vector<std::string>& out);
  // The closing lines, once the source has ended with a chat event.
  void finish(std::vector<std::string>& out);
  // Whether a chat event has come so far.
  bool saw_chat_event() const { return saw_chat_event_; }
  std::optional<AgentResponseDebug> take_response_debug() { return pipeline_.take_response_debug(); }
  // Set once the source sent a line longer than the pipeline takes.
  const std::optional<std::string>& error() const { return pipeline_.error(); }

 private:
  void shape(std::vector<std::string>& out, std::size_t first);
  void judge(std::vector<std::string>& out, std::size_t first);

  AgentStreamPipeline pipeline_;
  bool saw_chat_event_ = false;
  bool held_done_ = false;  // the source's end marker came before any chat event
  std::optional<ResponsesStreamShaper> shaper_;
  std::vector<std::string> scratch_;
};

// Writes output lines as events: each line and the one blank line that ends
// it, in one write of its own. An empty line is the source's own event
// boundary; every event already ends with one, so it is dropped rather than
// sent as a second blank line.
class EventSender {
 public:
  // False when the client is gone.
  boost::asio::awaitable<bool> send(platform::http::StreamWriter& writer,
                                    const std::vector<std::string>& lines);

 private:
  std::string event_;
};

// data: {"error":"<text as a JSON string>"}; also the time-out event of the local relay.
std::string remote_error_event(std::string_view text);

// Called once at the end of a complete local stream with the reply's last
// usage (zeros when it carried none).
using UsageSink = std::function<void(TokenUsage)>;

platform::http::StreamProducer relay_local_stream(platform::http::ClientStream upstream,
                                                  RelaySettings settings, UsageSink record_usage);

platform::http::StreamProducer relay_remote_stream(ProxyReplyReceiver receiver, RelaySettings settings,
                                                   std::chrono::milliseconds idle_timeout);

}  // namespace zurera
