// The compiled part of Boost.Asio (with SSL), built once for the whole tree.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
