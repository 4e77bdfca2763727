#include "base/dynlib.hpp"

#include <dlfcn.h>

namespace karvo::dynlib {

namespace {

std::string dl_error_text() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}

}  // namespace

Library::Library(std::string soname) : soname_(std::move(soname)) {
    // RTLD_LOCAL: the library's symbols serve only the table, never the resolution of another library.
    handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw LoadError("cannot load " + soname_ + ": " + dl_error_text());
}

void* Library::symbol(const char* name) const {
    dlerror();
    void* sym = dlsym(handle_, name);
    if (!sym) throw LoadError("cannot load " + soname_ + ": missing symbol " + name);
    return sym;
}

}  // namespace karvo::dynlib
