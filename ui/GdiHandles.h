#pragma once

#include <windows.h>

// A GDI object deleted when the scope ends.
template <typename T>
class CScopedGdiObject {
public:
    explicit CScopedGdiObject(T object) : object_(object) {}
    ~CScopedGdiObject() {
        if (object_ != nullptr)
            DeleteObject(object_);
    }
    CScopedGdiObject(const CScopedGdiObject&) = delete;
    CScopedGdiObject& operator=(const CScopedGdiObject&) = delete;
    T Get() const { return object_; }

private:
    T object_;
};

// Selects an object into a device context and puts the previous one back,
// so the object is no longer selected when it is deleted.
class CScopedSelect {
public:
    CScopedSelect(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~CScopedSelect() {
        if (previous_ != nullptr)
            SelectObject(dc_, previous_);
    }
    CScopedSelect(const CScopedSelect&) = delete;
    CScopedSelect& operator=(const CScopedSelect&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

// BeginPaint / EndPaint.
class CPaintScope {
public:
    explicit CPaintScope(HWND window) : window_(window) { dc_ = BeginPaint(window_, &paint_); }
    ~CPaintScope() { EndPaint(window_, &paint_); }
    CPaintScope(const CPaintScope&) = delete;
    CPaintScope& operator=(const CPaintScope&) = delete;
    HDC Dc() const { return dc_; }

private:
    HWND window_;
    PAINTSTRUCT paint_;
    HDC dc_;
};
