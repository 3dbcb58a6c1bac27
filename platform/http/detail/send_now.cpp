#include "platform/http/detail/send_now.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace zurera::platform::http::detail {

std::size_t send_now(int descriptor, std::span<const boost::asio::const_buffer> pieces,
                     boost::system::error_code& ec) {
  constexpr std::size_t kMostPieces = 8;
  std::array<iovec, kMostPieces> vectors{};
  std::size_t count = 0;
  for (const auto& piece : pieces) {
    if (piece.size() == 0) continue;
    if (count == kMostPieces) break;  // the rest goes by the awaited write
    vectors[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace zurera::platform::http::detail
