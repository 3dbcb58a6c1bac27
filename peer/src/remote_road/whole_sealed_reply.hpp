#pragma once
// A sealed request answered with one message: the whole reply sealed under
// the request's session key ("encryptedproxyresponse" without "stream"), or an
// error reply (empty nonce and ciphertext). The inference vault answers every
// request this way, and so does a swarm provider whose vault served it.
#include <cstddef>
#include <optional>
#include <string>

#include "remote_road/reply_seal.hpp"
#include "remote_road/reply_writer.hpp"

namespace zurera {

struct WholeReplyTexts {
  std::string server_prefix;                         // before a failure of the attached server
  std::string vault_prefix;                          // before a failure of the vault's exchange
  std::size_t limit = static_cast<std::size_t>(-1);  // reply text held at most
  std::string too_large;                             // the error of a longer one
};

class WholeSealedReply final : public ReplyWriter {
 public:
  WholeSealedReply(std::string req_id, std::string path, ReplySeal seal, WholeReplyTexts texts);

  std::string server_failure(std::string_view error) const override;
  std::string vault_failure(std::string_view error) const override;
  boost::asio::awaitable<void> refuse(const RoadRefusal& refusal) override;
  boost::asio::awaitable<bool> start() override;
  boost::asio::awaitable<bool> write(std::string_view text) override;
  boost::asio::awaitable<bool> finish() override;
  boost::asio::awaitable<void> fail(std::string text, RoadFailure where) override;

  // The reply goes under another seal (its request was sent again, sealed
  // anew): a whole reply already made is made again under it.
  void reseal(ReplySeal seal);

  // The one message, once the road has ended (none when it ended without one).
  std::optional<StreamMessage> answer;

 private:
  std::string req_id_;
  std::string path_;
  ReplySeal seal_;
  WholeReplyTexts texts_;
  std::string text_;
  bool whole_ = false;  // the answer is the sealed reply
};

}  // namespace zurera
