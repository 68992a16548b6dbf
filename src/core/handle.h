// Owners of C library handles: each frees its handle with the library's own function when it
// goes out of scope. Generic over the library, so that this header needs none of them:
//     using ZipPtr = CPtr<zip_t, zip_discard>;
//     using Fd = UniqueHandle<int, -1, ::close>;
#pragma once

#include <memory>
#include <utility>

namespace qvx {

// The deleter that calls `Free` on a non-null pointer; what `Free` returns is dropped.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) static_cast<void>(Free(p));
    }
};

// A pointer handle freed with `Free`.
template <class T, auto Free>
using CPtr = std::unique_ptr<T, FreeWith<Free>>;

// A handle that is a plain value (a descriptor, a kernel handle): `Invalid` means none, and
// any other value is closed with `Close`.
template <class H, H Invalid, auto Close>
class UniqueHandle {
public:
    explicit UniqueHandle(H h = Invalid) : h_(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    H get() const { return h_; }
    bool valid() const { return h_ != Invalid; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    H release() { return std::exchange(h_, Invalid); }
    // Closes the handle held, if any, and holds `h`.
    void reset(H h = Invalid) {
        if (h_ != Invalid) static_cast<void>(Close(h_));
        h_ = h;
    }

private:
    H h_;
};

}  // namespace qvx
