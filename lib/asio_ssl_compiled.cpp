// The compiled part of Asio's TLS layer, built once here instead of in every
// unit that includes it (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
