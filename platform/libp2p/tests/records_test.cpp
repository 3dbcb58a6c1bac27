// The signed records of pubsub and rendezvous: signed envelopes and peer
// records, pubsub message signatures and ids, the buffered frame reader of
// RPC streams, and the rendezvous responses.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/libp2p/frame_reader.hpp"
#include "platform/libp2p/peer_record.hpp"
#include "platform/libp2p/proto/envelope.pb.h"
#include "platform/libp2p/proto/rendezvous.pb.h"
#include "platform/libp2p/pubsub_message.hpp"
#include "platform/libp2p/rendezvous.hpp"
#include "platform/libp2p/signed_envelope.hpp"
#include "platform/libp2p/tests/memory_stream.hpp"
#include "platform/libp2p/tests/run_task.hpp"
#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {
namespace {

using testing::memory_stream_pair;
using testing::run_task;

// The same fill byte gives the same key each time, so a test can name peers by number: key_from(7)
// and key_from(8) are two distinct, repeatable identities.
Keypair key_from(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return Keypair::from_seed(seed);
}

std::vector<Multiaddr> two_addresses() {
  // The parse results are dereferenced unchecked, so these literals must stay valid. One address
  // is an IP and the other a DNS name, so both kinds pass through the records.
  return {*Multiaddr::parse("/ip4/10.0.0.5/tcp/4001"), *Multiaddr::parse("/dns4/peer-a/tcp/4002")};
}

// ---- envelopes and peer records ----

TEST(PeerRecord, SignedRecordOpensToTheSignerAndItsAddresses) {
  auto key = key_from(7);
  Bytes envelope = sign_peer_record(key, 42, two_addresses());
  auto record = open_peer_record(envelope);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->peer, key.peer_id());
  EXPECT_EQ(record->seq, 42u);
  EXPECT_EQ(record->addresses, two_addresses());

  // The envelope fields as the wire carries them.
  pb::Envelope parsed;
  // Parsing with the generated protobuf class checks the wire fields without relying on
  // open_peer_record().
  ASSERT_TRUE(parsed.ParseFromString(std::string(as_text(envelope))));
  EXPECT_EQ(to_bytes(parsed.public_key()), key.public_key_protobuf());
  EXPECT_EQ(parsed.payload_type(), std::string("\x03\x01", 2));
  // The signature covers the domain and the payload type as well as the payload. The domain is not
  // a field of the envelope, so the verifier has to supply it; it is spelled out here so that a
  // change to the constant would show.
  EXPECT_TRUE(
      crypto::ed25519_verify(key.public_key(),
                             envelope_signing_bytes("libp2p-peer-record", as_bytes(parsed.payload_type()),
                                                    as_bytes(parsed.payload())),
                             as_bytes(parsed.signature())));
}

TEST(PeerRecord, RefusesWhatDoesNotVerify) {
  auto key = key_from(7);
  auto other = key_from(8);
  Bytes good = sign_peer_record(key, 1, two_addresses());
  pb::Envelope parsed;
  ASSERT_TRUE(parsed.ParseFromString(std::string(as_text(good))));
  auto reencode = [](const pb::Envelope& e) { return to_bytes(e.SerializeAsString()); };

  pb::Envelope tampered_payload = parsed;
  // One flipped bit in the payload, with the old signature kept, so the signature no longer
  // matches.
  tampered_payload.mutable_payload()->back() ^= 1;
  pb::Envelope other_key = parsed;
  // The key field now names another signer, while the signature still comes from the first key.
  other_key.set_public_key(std::string(as_text(other.public_key_protobuf())));
  // This record will be sealed by `key` although it names `other`. Its signature is valid, so only
  // comparing the signer with the peer named inside can refuse it.
  Bytes record_of_other = encode_peer_record(PeerRecord{other.peer_id(), 1, two_addresses()});
  struct Case {
    const char* what;
    Bytes envelope;
  };
  // The first two cases break the signature. The next three are sealed properly and must be
  // refused for their domain, their payload type or the peer they name. The last two are not
  // usable envelopes at all.
  for (const auto& c : {
           Case{"payload changed after signing", reencode(tampered_payload)},
           Case{"key of another peer", reencode(other_key)},
           Case{"another domain", seal_envelope(key, "libp2p-routing-state", kPeerRecordPayloadType,
                                                encode_peer_record(PeerRecord{key.peer_id(), 1, {}}))},
           Case{"another payload type",
                seal_envelope(key, kPeerRecordDomain, as_bytes(std::string("\x03\x02", 2)),
                              encode_peer_record(PeerRecord{key.peer_id(), 1, {}}))},
           Case{"record names another peer",
                seal_envelope(key, kPeerRecordDomain, kPeerRecordPayloadType, record_of_other)},
           Case{"not a protobuf", to_bytes(std::string("\xff\xff\xff", 3))},
           Case{"empty", Bytes{}},
       }) {
    EXPECT_FALSE(open_peer_record(c.envelope)) << c.what;
  }
}

// ---- pubsub messages ----

TEST(PubsubMessage, SignedMessageVerifiesAndNamesItsId) {
  auto key = key_from(3);
  auto message =
      sign_pubsub_message(key, "zurera/catalog/abc", as_bytes(std::string("hello")), 0x0102030405060708);
  // The sequence number travels as eight big-endian bytes, so 0x0102030405060708 becomes 01 02 up
  // to 08.
  EXPECT_EQ(message.seqno(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_FALSE(message.has_key());  // inlined in the author's peer id
  auto verified = verify_pubsub_message(message);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->source, key.peer_id());
  EXPECT_EQ(verified->sequence_number, 0x0102030405060708u);
  EXPECT_EQ(verified->topic, "zurera/catalog/abc");
  EXPECT_EQ(as_text(verified->data), "hello");
  // The message id is the author's peer id as text followed by the sequence number in decimal,
  // with no separator: 0x0102030405060708 is 72623859790382856.
  EXPECT_EQ(pubsub_message_id(key.peer_id(), 72623859790382856u),
            key.peer_id().to_string() + "72623859790382856");

  // A key field is optional but allowed when it matches the author. It is added after signing and
  // the message must still verify, so the signature does not depend on it.
  auto with_key = message;
  with_key.set_key(std::string(as_text(key.public_key_protobuf())));
  EXPECT_TRUE(verify_pubsub_message(with_key));
}

TEST(PubsubMessage, RefusesUnsignedAndTamperedMessages) {
  auto key = key_from(3);
  auto good = sign_pubsub_message(key, "t", as_bytes(std::string("data")), 9);
  struct Case {
    const char* what;
    std::function<void(pb::Message&)> change;
  };
  // Each case changes one field of a message that is otherwise valid, so a failure points at one
  // check. The seven-byte sequence number is one short of the required eight, and "date" keeps the
  // length of "data", so only the content differs.
  for (const auto& c : std::vector<Case>{
           {"no author", [](pb::Message& m) { m.clear_from(); }},
           {"no signature", [](pb::Message& m) { m.clear_signature(); }},
           {"no sequence number", [](pb::Message& m) { m.clear_seqno(); }},
           {"short sequence number", [](pb::Message& m) { m.set_seqno(std::string(7, '\0')); }},
           {"data changed", [](pb::Message& m) { m.set_data("date"); }},
           {"topic changed", [](pb::Message& m) { m.set_topic("u"); }},
           {"signature changed", [](pb::Message& m) { m.mutable_signature()->front() ^= 1; }},
           {"key of another peer",
            [](pb::Message& m) { m.set_key(std::string(as_text(key_from(4).public_key_protobuf()))); }},
           {"author another peer",
            [](pb::Message& m) { m.set_from(std::string(as_text(key_from(4).peer_id().bytes()))); }},
           {"author not a peer id", [](pb::Message& m) { m.set_from("nope"); }},
       }) {
    // Works on a copy, so the changes do not pile up from case to case.
    auto message = good;
    c.change(message);
    EXPECT_FALSE(verify_pubsub_message(message)) << c.what;
  }
}

// ---- frame reader ----

Bytes framed(std::size_t size, std::uint8_t fill) {
  // A frame is a varint length followed by that many bytes. A size of 1000 gives the prefix e8 07,
  // so the frame takes 1002 bytes.
  Bytes out;
  append_varint(out, size);
  out.insert(out.end(), size, fill);
  return out;
}

// Reads every frame of `wire` (then closes) with reads of `chunk` bytes;
// skipped frames show as empty optionals; the last item is the error.
std::pair<std::vector<std::optional<Bytes>>, error_code> read_frames(boost::asio::io_context& io,
                                                                     const Bytes& wire, std::size_t chunk,
                                                                     std::size_t limit) {
  // The 4 MiB capacity lets the entire wire be written before the reader starts. With less room
  // than the wire needs, the write below would wait for a reader that only runs after it.
  auto [writer, reader] = memory_stream_pair(io.get_executor(), {.max_read = chunk, .capacity = 4 << 20});
  auto test = [&]() -> Task<std::pair<std::vector<std::optional<Bytes>>, error_code>> {
    co_await writer->write(wire);
    // Closing gives the reader an end of stream, without which the loop below would wait forever
    // after the last frame.
    co_await writer->close_write();
    // The second bound is how long an oversized frame may be and still be skipped. With a limit of
    // 1000, lengths from 1001 to 4000 are read past and 4001 is an error.
    FrameReader frames(*reader, limit, limit * 4);
    std::vector<std::optional<Bytes>> out;
    for (;;) {
      auto frame = co_await frames.next();
      // The loop has no other exit: a clean end is reported as an error too, namely eof.
      if (!frame) co_return std::pair(out, frame.error());
      out.push_back(*frame);
    }
  };
  return run_task(io, test());
}

TEST(FrameReader, FramesInEveryChunkSizeWithOversizedOnesSkipped) {
  boost::asio::io_context io;
  Bytes wire = framed(3, 'a');
  append(wire, framed(0, 0));
  append(wire, framed(1001, 'b'));  // over the limit: read past
  append(wire, framed(1000, 'c'));  // exactly the limit
  // The wire is 4 + 1 + 1003 + 1002 = 2010 bytes. Reads of 1 split the two-byte prefixes, 999 ends
  // inside the large frames, and 100000 can take everything in one read.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{999}, std::size_t{100000}}) {
    auto [frames, error] = read_frames(io, wire, chunk, 1000);
    ASSERT_EQ(frames.size(), 4u) << chunk;
    EXPECT_EQ(frames[0], Bytes(3, 'a'));
    // A frame of length zero is a present but empty value, unlike the skipped one below, which has
    // no value. Callers have to tell the two apart.
    EXPECT_EQ(frames[1], Bytes{});
    EXPECT_FALSE(frames[2]);
    EXPECT_EQ(frames[3], Bytes(1000, 'c'));
    // Ending exactly between frames gives plain eof; ending inside one gives kUnexpectedEof, as
    // the next test checks.
    EXPECT_EQ(error, boost::asio::error::eof) << chunk;
  }
}

TEST(FrameReader, RefusesBrokenFramings) {
  boost::asio::io_context io;
  Bytes truncated = framed(10, 'x');
  // Keeps the one-byte length and 5 of the 10 bytes it promises.
  truncated.resize(6);
  Bytes cut_skipped = framed(2000, 'y');
  // A length of 2000 is over the limit of 1000 but within the skip bound of 4000, so the reader is
  // skipping when the stream ends, after 48 of the 2000 bytes.
  cut_skipped.resize(50);
  // Every 0xff byte has the continuation bit set, so after ten bytes, the most a 64-bit varint may
  // take, the number has still not ended.
  Bytes overlong_varint(10, 0xff);
  struct Case {
    const char* what;
    Bytes wire;
    Errc error;
  };
  for (const auto& c : {Case{"ends inside a frame", truncated, Errc::kUnexpectedEof},
                        Case{"ends inside a skipped frame", cut_skipped, Errc::kUnexpectedEof},
                        Case{"length past the skip limit", framed(4001, 'z'), Errc::kFrameTooLarge},
                        Case{"malformed length", overlong_varint, Errc::kInvalidData}}) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{64}}) {
      auto [frames, error] = read_frames(io, c.wire, chunk, 1000);
      // Nothing may be delivered before the error. This holds for the cut skipped frame too: it
      // shows as an empty optional only once it has been read past completely.
      EXPECT_TRUE(frames.empty()) << c.what;
      EXPECT_EQ(error, make_error_code(c.error)) << c.what << " chunk " << chunk;
    }
  }
}

// ---- rendezvous responses ----

TEST(RendezvousMessages, RegisterResponseStatuses) {
  using M = pb::RendezvousMessage;
  struct Case {
    // The status is a plain int so that the table can also hold 999, a value without a named
    // constant.
    int status;
    std::optional<RendezvousErrorCode> error;
    std::string_view name;
  };
  // OK maps to no error and each named status to its own code. The unknown 999 must still decode,
  // as an internal error, and not make the whole response fail.
  for (const auto& c :
       {Case{M::OK, std::nullopt, ""},
        Case{M::E_INVALID_NAMESPACE, RendezvousErrorCode::kInvalidNamespace, "InvalidNamespace"},
        Case{M::E_INVALID_SIGNED_PEER_RECORD, RendezvousErrorCode::kInvalidSignedPeerRecord,
             "InvalidSignedPeerRecord"},
        Case{M::E_INVALID_TTL, RendezvousErrorCode::kInvalidTtl, "InvalidTtl"},
        Case{M::E_INVALID_COOKIE, RendezvousErrorCode::kInvalidCookie, "InvalidCookie"},
        Case{M::E_NOT_AUTHORIZED, RendezvousErrorCode::kNotAuthorized, "NotAuthorized"},
        Case{M::E_INTERNAL_ERROR, RendezvousErrorCode::kInternalError, "InternalError"},
        Case{M::E_UNAVAILABLE, RendezvousErrorCode::kUnavailable, "Unavailable"},
        Case{999, RendezvousErrorCode::kInternalError, "InternalError"}}) {
    M message;
    message.set_type(M::REGISTER_RESPONSE);
    message.mutable_registerresponse()->set_status(c.status);
    // The ttl is set for failures as well, and the decoder is expected to pass it through whatever
    // the status.
    message.mutable_registerresponse()->set_ttl(7200);
    auto outcome = decode_register_response(as_bytes(message.SerializeAsString()));
    ASSERT_TRUE(outcome) << c.status;
    EXPECT_EQ(outcome->error, c.error) << c.status;
    if (c.error) {
      EXPECT_EQ(rendezvous_error_name(*c.error), c.name);
    }
    EXPECT_EQ(outcome->ttl, 7200u);
  }
  // A well-formed message of another type is refused: the decoder checks the type and does not
  // treat the absent register response as an empty one.
  M wrong;
  wrong.set_type(M::DISCOVER_RESPONSE);
  wrong.mutable_discoverresponse();
  EXPECT_FALSE(decode_register_response(as_bytes(wrong.SerializeAsString())));
}

TEST(RendezvousMessages, DiscoverKeepsOnlyRegistrationsWhoseRecordsVerify) {
  using M = pb::RendezvousMessage;
  auto good_key = key_from(5);
  Bytes bad = sign_peer_record(key_from(6), 1, two_addresses());
  // Only a signature byte changes, so the envelope still parses and it is the verification that
  // fails.
  bad[bad.size() - 1] ^= 1;  // the signature is last
  M message;
  message.set_type(M::DISCOVER_RESPONSE);
  auto* response = message.mutable_discoverresponse();
  auto* first = response->add_registrations();
  first->set_ns("ns");
  first->set_ttl(60);
  first->set_signedpeerrecord(std::string(as_text(sign_peer_record(good_key, 3, two_addresses()))));
  // The second registration gets no ttl; it is dropped for its record, so only this value of 60 is
  // checked.
  auto* second = response->add_registrations();
  second->set_ns("ns");
  second->set_signedpeerrecord(std::string(as_text(bad)));
  response->set_cookie("next");
  auto outcome = decode_discover_response(as_bytes(message.SerializeAsString()));
  ASSERT_TRUE(outcome) << outcome.error();
  // No status was set on the response, and that has to count as success.
  EXPECT_FALSE(outcome->error);
  ASSERT_EQ(outcome->registrations.size(), 1u);
  EXPECT_EQ(outcome->registrations[0].peer, good_key.peer_id());
  EXPECT_EQ(outcome->registrations[0].addresses, two_addresses());
  EXPECT_EQ(outcome->registrations[0].ttl, 60u);
  // A record that fails to verify is counted and left out. It does not fail the response, so one
  // bad registration cannot hide the good ones or the cookie.
  EXPECT_EQ(outcome->refused_records, 1u);
  EXPECT_EQ(as_text(outcome->cookie), "next");

  // The requests carry what was asked, and nothing more.
  M reg;
  ASSERT_TRUE(reg.ParseFromString(
      std::string(as_text(encode_register_request("ns", as_bytes(std::string("rec")), std::nullopt)))));
  EXPECT_EQ(reg.type(), M::REGISTER);
  EXPECT_EQ(reg.register_().ns(), "ns");
  // An omitted ttl leaves the field unset on the wire, which a receiver can tell from a ttl of
  // zero.
  EXPECT_FALSE(reg.register_().has_ttl());
  M disc;
  ASSERT_TRUE(
      disc.ParseFromString(std::string(as_text(encode_discover_request("ns", std::nullopt, std::nullopt)))));
  EXPECT_EQ(disc.type(), M::DISCOVER);
  // Limit and cookie follow the same rule: nullopt means the field is absent, not sent as zero or
  // empty.
  EXPECT_FALSE(disc.discover().has_limit());
  EXPECT_FALSE(disc.discover().has_cookie());
}

}  // namespace
}  // namespace zurera::platform::libp2p
