/*
 * Opens libraries and searches them in opening order for symbols, recording the first failure.
 * Handles are never closed here, so the addresses found stay usable.
 */
#include "common/process/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace zarn::common::process {

SharedLibraryLoad::SharedLibraryLoad(std::string what)
    : what_(std::move(what))
{
}

bool SharedLibraryLoad::open(char const* name)
{
    if (!error_.empty())
        return false;
    void* const handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* why = ::dlerror();
        error_ = what_ + ": " + (why != nullptr ? why : name);
        return false;
    }
    handles_.push_back(handle);
    return true;
}

void* SharedLibraryLoad::find(char const* name)
{
    for (void* handle : handles_)
        if (void* symbol = ::dlsym(handle, name))
            return symbol;
    // An earlier failure, such as a library that did not open, keeps its text.
    if (error_.empty())
        error_ = what_ + ": no function " + name;
    return nullptr;
}

}
