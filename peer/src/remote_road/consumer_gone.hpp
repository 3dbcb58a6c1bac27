#pragma once
// That the consumer of a reply can take none of it any more, as its transport
// learns it (a swarm consumer's connection gone after it had part of the
// reply): set once from the transport's executor, awaited by the road that
// reads the reply's source wherever that runs (reply_writer.hpp,
// ReplyWriter::consumer_gone).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace zurera {

class ConsumerGone {
 public:
  explicit ConsumerGone(boost::asio::any_io_executor executor);
  ~ConsumerGone();
  ConsumerGone(const ConsumerGone&) = delete;
  ConsumerGone& operator=(const ConsumerGone&) = delete;

  // Any thread; once is enough.
  void set();
  bool is_set() const;
  // Completes once set (at once when it is), or when the wait is cancelled.
  // It has no bound of its own: the road races it with a read that has one.
  boost::asio::awaitable<void> wait();

 private:
  struct Signal;
  std::unique_ptr<Signal> signal_;
};

}  // namespace zurera
