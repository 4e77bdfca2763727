// fmt's compiled part, built once here. Debian ships it only as a shared library, which would be one
// more library for the loader at every start; used header-only instead, its implementation would be
// compiled again into every file that formats (the larger half of their compile time). The other
// files see fmt's declarations only; the instantiations below are the ones its headers declare extern.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
