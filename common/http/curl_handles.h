// Move-only owners of libcurl's handles. Only the HTTP client's own sources include this file;
// no raw curl handle leaves common/http. A handle exists only once libcurl is loaded
// (curl_library.h), so the deleters can call through its table.
#pragma once

#include "common/http/curl_library.h"

#include <memory>

namespace zarn::common::http::curl {

struct EasyDeleter {
    void operator()(CURL* easy) const { library().easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { library().multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { library().slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { library().mime_free(mime); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { library().url_cleanup(url); }
};
struct StringDeleter {
    void operator()(char* text) const { library().free(text); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using String = std::unique_ptr<char, StringDeleter>;

// A string list that appends without losing what it holds when an append fails.
class Slist {
public:
    Slist() = default;

    // False when curl could not allocate the entry.
    bool append(char const* text)
    {
        curl_slist* grown = library().slist_append(list_.get(), text);
        if (grown == nullptr)
            return false;
        list_.release();
        list_.reset(grown);
        return true;
    }

    curl_slist* get() const { return list_.get(); }
    // After handing the list to an owner that frees it (curl_mime_headers with take_ownership).
    void release_to_owner() { (void)list_.release(); }

private:
    std::unique_ptr<curl_slist, SlistDeleter> list_;
};

}
