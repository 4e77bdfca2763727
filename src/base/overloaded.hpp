// A visitor made of lambdas, one per alternative of a std::variant:
//     std::visit(overloaded{[](const A&) {...}, [](const B&) {...}}, v);
#pragma once

namespace karvo {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace karvo
