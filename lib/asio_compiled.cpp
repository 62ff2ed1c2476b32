// The compiled part of Asio, built once here instead of in every unit that
// includes it (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
