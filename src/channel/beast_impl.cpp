// Beast's and Asio's TLS functions, compiled once here instead of inline in
// every file that uses them (BOOST_BEAST_SEPARATE_COMPILATION and
// BOOST_ASIO_SEPARATE_COMPILATION on dep::boost). The channel is the only
// user of both.

#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <utility>
