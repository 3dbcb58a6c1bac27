#include "remote_road/whole_sealed_reply.hpp"

namespace zurera {

namespace asio = boost::asio;

WholeSealedReply::WholeSealedReply(std::string req_id, std::string path, ReplySeal seal,
                                   WholeReplyTexts texts)
    : req_id_(std::move(req_id)), path_(std::move(path)), seal_(std::move(seal)), texts_(std::move(texts)) {}

std::string WholeSealedReply::server_failure(std::string_view error) const {
  return texts_.server_prefix + std::string(error);
}

std::string WholeSealedReply::vault_failure(std::string_view error) const {
  return texts_.vault_prefix + std::string(error);
}

asio::awaitable<void> WholeSealedReply::refuse(const RoadRefusal& refusal) {
  answer = encrypted_error_reply(req_id_, seal_.aad_version, refusal.text);
  co_return;
}

asio::awaitable<bool> WholeSealedReply::start() {
  co_return true;
}

asio::awaitable<bool> WholeSealedReply::write(std::string_view text) {
  if (text_.size() + text.size() > texts_.limit) {
    answer = encrypted_error_reply(req_id_, seal_.aad_version, texts_.too_large);
    co_return false;
  }
  text_.append(text);
  co_return true;
}

asio::awaitable<bool> WholeSealedReply::finish() {
  answer = seal_whole_reply(seal_, req_id_, path_, text_);
  whole_ = true;
  co_return true;
}

void WholeSealedReply::reseal(ReplySeal seal) {
  seal_ = std::move(seal);
  if (whole_) answer = seal_whole_reply(seal_, req_id_, path_, text_);
}

asio::awaitable<void> WholeSealedReply::fail(std::string text, RoadFailure) {
  answer = encrypted_error_reply(req_id_, seal_.aad_version, std::move(text));
  co_return;
}

}  // namespace zurera
