// The compiled part of Beast, built once here instead of in every unit that
// includes it (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
