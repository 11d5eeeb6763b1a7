#pragma once

#include <QString>

#include <curl/curl.h>

namespace zentorq {

// The libcurl functions the storage post calls.
#define ZENTORQ_CURL_FUNCTIONS(X)                                                                                      \
    X(global_init)                                                                                                     \
    X(global_cleanup)                                                                                                  \
    X(easy_init)                                                                                                       \
    X(easy_cleanup)                                                                                                    \
    X(easy_setopt)                                                                                                     \
    X(easy_getinfo)                                                                                                    \
    X(easy_strerror)                                                                                                   \
    X(mime_init)                                                                                                       \
    X(mime_free)                                                                                                       \
    X(mime_addpart)                                                                                                    \
    X(mime_name)                                                                                                       \
    X(mime_data)                                                                                                       \
    X(mime_data_cb)                                                                                                    \
    X(mime_filename)                                                                                                   \
    X(mime_type)                                                                                                       \
    X(multi_init)                                                                                                      \
    X(multi_cleanup)                                                                                                   \
    X(multi_add_handle)                                                                                                \
    X(multi_remove_handle)                                                                                             \
    X(multi_perform)                                                                                                   \
    X(multi_info_read)                                                                                                 \
    X(multi_poll)                                                                                                      \
    X(multi_wakeup)                                                                                                    \
    X(slist_append)                                                                                                    \
    X(slist_free_all)

// libcurl, loaded on the first post rather than with the program: it and the
// thirty libraries it needs take longer to load than a look-up takes, and a
// program that never posts needs none of them.
struct CurlLibrary {
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is a member name
#define ZENTORQ_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    ZENTORQ_CURL_FUNCTIONS(ZENTORQ_CURL_MEMBER)
#undef ZENTORQ_CURL_MEMBER

    // Loaded once, on the first call, and never unloaded; null where libcurl
    // cannot be loaded or lacks a function, with why in *error.
    static const CurlLibrary* Get(QString* error = nullptr);
};

// Only reached once CurlLibrary::Get() found libcurl loaded.
inline const CurlLibrary& Curl() { return *CurlLibrary::Get(); }

} // namespace zentorq
