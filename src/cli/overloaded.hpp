// The visitor made of lambdas for std::visit over the command variants.
#pragma once

namespace karvo::cli {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace karvo::cli
