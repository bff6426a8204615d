#pragma once

// Move-only owners of the kernel's and the C library's handles, one per kind
// with that kind's own "none" value; copying is deleted. GDI objects have
// theirs in ui/GdiHandles.h; the socket's is in net/Winsock.h. The stream's
// owner is plain C++ (the file loader builds natively); the kernel's need
// Windows.

#include <cstdio>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

template <typename Traits>
class CUnique {
public:
    using Handle = typename Traits::Handle;

    CUnique() : handle_(Traits::None()) {}
    explicit CUnique(Handle handle) : handle_(handle) {}
    ~CUnique() { Reset(); }
    CUnique(const CUnique&) = delete;
    CUnique& operator=(const CUnique&) = delete;
    CUnique(CUnique&& other) noexcept : handle_(other.Release()) {}
    CUnique& operator=(CUnique&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    Handle Get() const { return handle_; }
    bool IsSet() const { return handle_ != Traits::None(); }
    // Closes what is held (the closer's result is not needed by any owner).
    void Reset(Handle handle = Traits::None()) {
        if (handle_ != Traits::None())
            Traits::Close(handle_);
        handle_ = handle;
    }
    Handle Release() { return std::exchange(handle_, Traits::None()); }

private:
    Handle handle_;
};

// A C stream. Where the result of closing matters (a file being written),
// the owner's Release() hands the stream to fclose.
struct StreamTraits {
    using Handle = FILE*;
    static Handle None() { return nullptr; }
    static void Close(Handle f) { std::fclose(f); }
};
using CStream = CUnique<StreamTraits>;

#ifdef _WIN32
// A thread, an event or a mutex: null is none.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle None() { return nullptr; }
    static void Close(Handle h) { CloseHandle(h); }
};
using CKernelHandle = CUnique<KernelHandleTraits>;

// A file from CreateFile: INVALID_HANDLE_VALUE is none.
struct FileHandleTraits {
    using Handle = HANDLE;
    static Handle None() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) { CloseHandle(h); }
};
using CFileHandle = CUnique<FileHandleTraits>;
#endif
