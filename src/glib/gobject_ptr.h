#pragma once

#include <memory>
#include <string>

#include <glib-object.h>

namespace qirelo {

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};

struct GErrorDeleter {
    void operator()(GError* error) const
    {
        if (error)
            g_error_free(error);
    }
};

// Owns one reference to a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Owns a string or block from g_malloc.
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// What a GError says, for a log line or a message to the user; "未知错误"
// when a call failed without one.
inline std::string errorText(const GError* error)
{
    return error && error->message ? error->message : "未知错误";
}

// Takes a new reference (sinking a floating one) to an object that someone
// else owns.
template <typename T>
GObjectPtr<T> retain(T* object)
{
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

// Adopts a reference that a constructor handed to the caller.
template <typename T>
GObjectPtr<T> adopt(T* object)
{
    return GObjectPtr<T>(object);
}

}  // namespace qirelo
