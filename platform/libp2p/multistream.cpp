/*
 * Frames and parses multistream messages and runs the negotiation for both sides of a stream.
 * multistream_select proposes one protocol at a time and waits for each answer, while
 * LazySelectStream sends its single proposal with the caller's first data and reads the answer
 * only when the caller first reads. multistream_listen is the answering side. They read one
 * message at a time from the stream, so the bytes that follow the agreement are left for the
 * protocol agreed on.
 */
#include "platform/libp2p/multistream.hpp"

#include <algorithm>
#include <vector>

#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {

// The length counts the line feed: "na" becomes 03 6e 61 0a. The 3 spare bytes hold a length of up
// to two bytes and the line feed. The limit on message length is not applied here, only when
// reading.
Bytes encode_multistream_message(std::string_view text) {
  Bytes out;
  out.reserve(text.size() + 3);
  append_varint(out, text.size() + 1);
  append(out, as_bytes(text));
  out.push_back('\n');
  return out;
}

// The status starts as kIncomplete, so a plain return asks the caller for more bytes. A length of
// 0 is invalid because the line feed is always counted, and a length over the limit is refused at
// once, before its body arrives.
MultistreamDecode decode_multistream_message(BytesView in) {
  MultistreamDecode result;
  auto length = decode_varint(in);
  if (length.status == VarintDecode::Status::kInvalid) {
    result.status = MultistreamDecode::Status::kInvalid;
    return result;
  }
  if (length.status == VarintDecode::Status::kIncomplete) return result;
  if (length.value == 0 || length.value > kMaxMultistreamMessage) {
    result.status = MultistreamDecode::Status::kInvalid;
    return result;
  }
  // Subtracting the prefix from what is there, instead of adding it to the claimed length, keeps
  // the sum from overflowing.
  if (in.size() - length.length < length.value) return result;
  auto body = in.subspan(length.length, length.value);
  if (body.back() != '\n') {
    result.status = MultistreamDecode::Status::kInvalid;
    return result;
  }
  result.status = MultistreamDecode::Status::kOk;
  result.text = std::string(as_text(body.first(body.size() - 1)));
  // Counts prefix, text and line feed, so the caller can step over the whole message; for "na" it
  // is 4.
  result.length = length.length + length.value;
  return result;
}

Task<IoResult<std::string>> read_multistream_message(Stream& stream) {
  auto body = co_await read_length_prefixed(stream, kMaxMultistreamMessage);
  if (!body) {
    // Turned into kProtocolError, the code used below for a missing line feed, so callers see one
    // code for a remote that breaks the format. Other errors pass through unchanged.
    if (body.error() == make_error_code(Errc::kInvalidData)) co_return io_fail(Errc::kProtocolError);
    co_return io_fail(body.error());
  }
  // The empty test must come first, as back() on an empty body is undefined.
  if (body->empty() || body->back() != '\n') co_return io_fail(Errc::kProtocolError);
  body->pop_back();
  co_return std::string(as_text(*body));
}

namespace {

// The dialer's opening: the header and its first proposal, in one write.
Bytes encode_proposal(std::string_view protocol) {
  Bytes out = encode_multistream_message(kMultistreamProtocol);
  append(out, encode_multistream_message(protocol));
  return out;
}

}  // namespace

// `i` is the proposal now waiting for its answer, and the first went out with the header. For {A,
// B}: send the header and A, read the header, read "na", send B, read B, return B. Any answer
// other than the waiting proposal or "na" is a protocol error.
Task<IoResult<std::string>> multistream_select(Stream& stream, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return io_fail(Errc::kUnsupportedProtocols);
  const Bytes out = encode_proposal(protocols.front());
  if (auto r = co_await stream.write(out); !r) co_return io_fail(r.error());
  auto header = co_await read_multistream_message(stream);
  if (!header) co_return io_fail(header.error());
  if (*header != kMultistreamProtocol) co_return io_fail(Errc::kProtocolError);
  for (std::size_t i = 0;;) {
    auto answer = co_await read_multistream_message(stream);
    if (!answer) co_return io_fail(answer.error());
    if (*answer == protocols[i]) co_return *answer;
    if (*answer != kMultistreamNa) co_return io_fail(Errc::kProtocolError);
    if (++i == protocols.size()) co_return io_fail(Errc::kUnsupportedProtocols);
    if (auto r = co_await stream.write(encode_multistream_message(protocols[i])); !r)
      co_return io_fail(r.error());
  }
}

LazySelectStream::LazySelectStream(std::shared_ptr<Stream> inner, std::string protocol)
    : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

Task<IoResult<void>> LazySelectStream::write_buffers(std::span<const boost::asio::const_buffer> buffers) {
  if (proposed_) co_return co_await inner_->write_buffers(buffers);
  // Set before the first suspension, so that another write started meanwhile does not propose
  // again. It stays set if the write fails.
  proposed_ = true;
  // Must outlive the write below, since the buffer list only points at its bytes; it lives in this
  // coroutine's frame until the write returns. Putting the proposal and the data in one list sends
  // them in one write.
  const Bytes proposal = encode_proposal(protocol_);
  std::vector<boost::asio::const_buffer> all;
  all.reserve(buffers.size() + 1);
  all.emplace_back(proposal.data(), proposal.size());
  all.insert(all.end(), buffers.begin(), buffers.end());
  co_return co_await inner_->write_buffers(all);
}

Task<IoResult<void>> LazySelectStream::propose() {
  if (proposed_) co_return IoResult<void>{};
  // An empty list makes write_buffers send the proposal alone.
  const std::span<const boost::asio::const_buffer> nothing;
  co_return co_await write_buffers(nothing);
}

// A stream closed before anything was written still has to name its protocol, or the listener
// would see it end without a proposal.
Task<IoResult<void>> LazySelectStream::close_write() {
  auto proposed = co_await propose();
  if (!proposed) co_return proposed;
  co_return co_await inner_->close_write();
}

// Proposes first, because a caller that reads before it writes would otherwise wait for an answer
// to nothing. It reads from inner_, as reading through this object would lead back here.
Task<IoResult<void>> LazySelectStream::confirm() {
  auto proposed = co_await propose();
  if (!proposed) co_return proposed;
  auto header = co_await read_multistream_message(*inner_);
  if (!header) co_return io_fail(header.error());
  if (*header != kMultistreamProtocol) co_return io_fail(Errc::kProtocolError);
  auto answer = co_await read_multistream_message(*inner_);
  if (!answer) co_return io_fail(answer.error());
  if (*answer == kMultistreamNa) co_return io_fail(Errc::kUnsupportedProtocols);
  if (*answer != protocol_) co_return io_fail(Errc::kProtocolError);
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> LazySelectStream::read_some(std::span<std::uint8_t> buffer) {
  if (refused_) co_return io_fail(refused_);
  if (!confirmed_) {
    auto confirmed = co_await confirm();
    if (!confirmed) {
      // Kept for later reads, which return the same error without touching the stream. This holds
      // for any failure while confirming, a lost connection as well as a refusal.
      refused_ = confirmed.error();
      co_return io_fail(refused_);
    }
    confirmed_ = true;
  }
  co_return co_await inner_->read_some(buffer);
}

void LazySelectStream::reset() {
  inner_->reset();
}

Task<IoResult<std::string>> multistream_listen(Stream& stream, std::span<const std::string> supported) {
  return multistream_listen(stream, supported, HandshakeProgress());
}

Task<IoResult<std::string>> multistream_listen(Stream& stream, std::span<const std::string> supported,
                                               HandshakeProgress progress) {
  // The dialer's header first, then ours: when its proposal came with it (as
  // every dialer sends them), our header and answer leave together.
  auto header = co_await read_multistream_message(stream);
  if (!header) co_return io_fail(header.error());
  if (*header != kMultistreamProtocol) co_return io_fail(Errc::kProtocolError);
  // Told once the message is complete and correct, so bytes that never add up to a header do not
  // count as progress.
  if (progress) progress();
  if (auto r = co_await stream.write(encode_multistream_message(kMultistreamProtocol)); !r)
    co_return io_fail(r.error());
  // Each round that does not return has refused one proposal. After 32 refusals the listener gives
  // up without reading a 33rd.
  for (int refused = 0; refused < kMaxMultistreamProposals; ++refused) {
    auto proposal = co_await read_multistream_message(stream);
    if (!proposal) co_return io_fail(proposal.error());
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      // Comes before the answer is written, as it is the remote's message that moves the handshake
      // on, not our reply.
      if (progress) progress();
      if (auto r = co_await stream.write(encode_multistream_message(*proposal)); !r)
        co_return io_fail(r.error());
      co_return *proposal;
    }
    if (auto r = co_await stream.write(encode_multistream_message(kMultistreamNa)); !r)
      co_return io_fail(r.error());
  }
  co_return io_fail(Errc::kProtocolError);
}

}  // namespace zurera::platform::libp2p
