// The one translation unit that compiles Boost.Asio (built with BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
