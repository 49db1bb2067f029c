// The compiled parts of Boost.JSON and Boost.URL, built into the service
// rather than loaded as shared libraries: the service then needs no shared
// C++ runtime (it links its own, see CMakeLists.txt), which keeps its start
// quick and its resident memory small.
//
// Boost.URL's sources include <iostream> though they use no standard stream;
// with this compiler that header's static initialiser would set up the
// standard streams and with them the C++ runtime's whole locale machinery,
// some 400 KB of code in the service. Its include guard is set so that it
// adds nothing; the stream operators the sources define need only these two.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1

#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
