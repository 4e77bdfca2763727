// Heavy shared libraries (libcurl, libcrypto, libssh, libarchive) are opened at first use rather
// than linked, so that a karvo start loads nothing but libc. Each library has one small typed table
// of the functions karvo calls, filled once, shared by every subsystem:
//
//     #define KARVO_FOO_SYMBOLS(X) X(foo_open) X(foo_close)
//     struct FooApi { KARVO_FOO_SYMBOLS(KARVO_DYNLIB_MEMBER) };
//     const FooApi& foo_api() {
//         static const dynlib::Table<FooApi> table("libfoo.so.1", [](dynlib::Library& lib, FooApi& api) {
//             KARVO_FOO_SYMBOLS(KARVO_DYNLIB_BIND)
//         });
//         return table.get();
//     }
//
// The members have the exact types of the declarations in the library's own headers
// (decltype(&foo_open)), so a call through the table is checked like a direct call.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace karvo::dynlib {

// A library or one of its symbols could not be loaded; the message names it:
// "cannot load libfoo.so.1: <dlerror text>" or "cannot load libfoo.so.1: missing symbol foo_open".
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An opened library. Never closed: its functions stay valid for the life of the process, and so does
// the code of any thread a library leaves running (libcurl leaves a name look-up that outlived its
// request to finish on its own thread).
class Library {
public:
    // Throws LoadError.
    explicit Library(std::string soname);
    const std::string& soname() const { return soname_; }
    // Throws LoadError when the symbol is missing.
    void* symbol(const char* name) const;

private:
    std::string soname_;
    void* handle_ = nullptr;
};

// A table loaded on its first use; a failure is kept and thrown again on every later use, so that
// each caller reports the same error.
template <typename Api>
class Table {
public:
    using Fill = std::function<void(Library&, Api&)>;
    Table(std::string soname, Fill fill) {
        try {
            Library lib(std::move(soname));
            Api api{};
            fill(lib, api);
            api_ = api;
        } catch (const LoadError& e) {
            error_ = e.what();
        }
    }
    // Throws LoadError when the library could not be loaded.
    const Api& get() const {
        if (!api_) throw LoadError(error_);
        return *api_;
    }

private:
    std::optional<Api> api_;
    std::string error_;
};

template <typename F>
F bind(const Library& lib, const char* name) {
    return reinterpret_cast<F>(lib.symbol(name));
}

}  // namespace karvo::dynlib

#define KARVO_DYNLIB_MEMBER(name) decltype(&::name) name = nullptr;
#define KARVO_DYNLIB_BIND(name) api.name = ::karvo::dynlib::bind<decltype(&::name)>(lib, #name);
