// The compiled part of Boost.Beast, built once for the whole tree.
#include <boost/beast/src.hpp>
