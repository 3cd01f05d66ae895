// The compiled parts of Boost.JSON and Boost.URL, for builds without Boost's libraries (Windows).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
