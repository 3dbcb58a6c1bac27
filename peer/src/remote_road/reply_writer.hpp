#pragma once
// How a transport writes the reply of a request that the provider road serves
// (provider_road.hpp): the road decides what happens, in which order, and
// with which text; the writer puts it in its transport's framing (a swarm's
// request-response answer and reverse pieces, data-channel frames, the
// vault's one reply frame). Called on the serving task's executor, one call
// at a time, in this order: refuse, or start, then write any number of times,
// then finish or fail.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zurera {

// A request the road refuses before anything is served.
struct RoadRefusal {
  enum class Reason { blocked, maintenance, model_mismatch, path, model_not_hosted };
  Reason reason = Reason::blocked;
  std::string text;
  std::string approved_model;  // model_mismatch: the model the connection was approved for
  std::string model;           // the model the request named
};

// Where a failure after the start came from.
enum class RoadFailure {
  server_call,   // the attached server could not be asked, or refused
  reply_stream,  // its reply broke off
  vault,         // the inference vault's exchange or its reply
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;

  // The text a consumer gets for a failure of the attached server.
  virtual std::string server_failure(std::string_view error) const = 0;
  // The same for the inference vault's exchange.
  virtual std::string vault_failure(std::string_view error) const = 0;

  virtual boost::asio::awaitable<void> refuse(const RoadRefusal& refusal) = 0;
  // Before the server is asked (a reply in pieces announces itself here).
  // False: the request ends as failed, nothing more is written.
  virtual boost::asio::awaitable<bool> start() = 0;
  // Reply text as it comes (whole UTF-8 characters). False: the request ends
  // as failed; the writer has told the consumer what it is to learn.
  virtual boost::asio::awaitable<bool> write(std::string_view text) = 0;
  // The reply is whole. False: its end did not go out (the request failed).
  virtual boost::asio::awaitable<bool> finish() = 0;
  // A failure after the start: what arrived goes out first, then the error.
  virtual boost::asio::awaitable<void> fail(std::string text, RoadFailure where) = 0;

  // Completes once the consumer can take none of the reply any more (its
  // channel closed, or its connection gone after it had part of the reply):
  // the road races each read of the reply's source with it and, when it
  // completes first, stops reading and lets the server's connection go, so
  // that the server can stop generating. Asked afresh for each read and
  // awaited where the road runs; it must end when cancelled. None: the
  // transport cannot tell (a write that fails still ends the reply).
  virtual std::optional<boost::asio::awaitable<void>> consumer_gone() { return std::nullopt; }
  // Whether a reply cut by its consumer's going, once the server's reply had
  // begun, still counts as served: recorded and reported with what the server
  // had produced up to the cut. A transport whose failed sends end a reply
  // (a sealed one) says no: the cut ends it unrecorded as a failed send would.
  virtual bool records_cut_reply() const { return false; }
};

}  // namespace zurera
