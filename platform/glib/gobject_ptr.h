// Move-only (and ref-counting copyable) owner of one GObject reference, and owners of a GError and a
// g_malloc'd string, for the GTK and GIO files of this library. Only .cpp files (and the GTK shell's
// private header) include it: no GLib type leaves them.
#pragma once

#include <glib-object.h>

#include <utility>

namespace zarn::platform::glib {

template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;

    // Takes over a reference the caller owns (a "transfer full" return value).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Takes a new reference to an object the caller does not own.
    static GObjectPtr share(T* object)
    {
        if (object != nullptr)
            g_object_ref(object);
        return GObjectPtr(object);
    }

    GObjectPtr(GObjectPtr const& other)
        : object_(other.object_)
    {
        if (object_ != nullptr)
            g_object_ref(object_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept
        : object_(std::exchange(other.object_, nullptr))
    {
    }
    GObjectPtr& operator=(GObjectPtr other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr()
    {
        if (object_ != nullptr)
            g_object_unref(object_);
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit GObjectPtr(T* object)
        : object_(object)
    {
    }

    T* object_ = nullptr;
};

// Owner of a GError, freed when it goes.
class GErrorPtr {
public:
    GErrorPtr() = default;
    GErrorPtr(GErrorPtr const&) = delete;
    GErrorPtr& operator=(GErrorPtr const&) = delete;
    ~GErrorPtr()
    {
        if (error_ != nullptr)
            g_error_free(error_);
    }

    GError** out() { return &error_; }
    GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    char const* message() const { return error_ != nullptr ? error_->message : ""; }

private:
    GError* error_ = nullptr;
};

// Owner of a g_malloc'ed string.
class GCharPtr {
public:
    explicit GCharPtr(char* text = nullptr)
        : text_(text)
    {
    }
    GCharPtr(GCharPtr const&) = delete;
    GCharPtr& operator=(GCharPtr const&) = delete;
    ~GCharPtr() { g_free(text_); }

    char const* get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }

private:
    char* text_ = nullptr;
};

}
