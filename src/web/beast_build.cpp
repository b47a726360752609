// Beast compiled once for the whole program; tessery_web sets BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
