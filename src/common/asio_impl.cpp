// Asio's own functions, compiled once here instead of inline in every file
// that includes Asio (BOOST_ASIO_SEPARATE_COMPILATION on dep::boost).

#include <boost/asio/impl/src.hpp>
#include <utility>
