// Include this before any Boost.Asio or Boost.Beast header: Boost 1.74's asio/awaitable.hpp uses
// std::exchange without including <utility>, which g++ 12 in C++20 mode does not pull in otherwise.
#pragma once

#include <utility>
