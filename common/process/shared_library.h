// Libraries that the program loads at their first use instead of linking them: linked, they and
// what they need would be mapped, relocated and put in the symbol scope at every start, for work
// that may never run. Each is opened privately (RTLD_LOCAL, so nothing else resolves symbols
// against it) and stays loaded for the life of the process.
//
//     common::process::SharedLibraryLoad load("load libcurl");
//     if (load.open("libcurl.so.4"))
//         table.easy_init = reinterpret_cast<decltype(&::curl_easy_init)>(load.find("curl_easy_init"));
//     if (!load.error().empty()) … // "load libcurl: <the loader's reason>" or "load libcurl: no function …"
//
// Not thread-safe: the owners run it once, under a function-local static.
#pragma once

#include <string>
#include <vector>

namespace zarn::common::process {

class SharedLibraryLoad {
public:
    // `what` begins every error text ("load FFmpeg").
    explicit SharedLibraryLoad(std::string what);

    // Opens the library (with what it needs) and keeps it for the process. False, with the
    // error set, when it cannot be opened or an earlier step failed.
    bool open(char const* name);

    // The address of `name` in the first opened library that has it; null, and the first such
    // miss recorded as the error, when none has.
    void* find(char const* name);

    // Empty while every step succeeded; else the first failure.
    std::string const& error() const { return error_; }

private:
    std::string what_;
    std::vector<void*> handles_;
    std::string error_;
};

}
