// The compiled parts of Boost.JSON and Boost.URL, built into the service
// rather than linked as shared libraries: the service then needs no shared
// C++ runtime (it links its own, see CMakeLists.txt).

#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
