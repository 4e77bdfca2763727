// The visitor of std::visit built from lambdas: std::visit(overloaded{[](A&) {…}, [](B&) {…}}, v).
#pragma once

namespace karvo {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace karvo
