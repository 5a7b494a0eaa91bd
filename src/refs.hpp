// Owned and borrowed object references, told apart by type.
//
// Every early return in this module releases what it holds because owned
// references live in `Ref`, never in a bare pointer.  A `Borrowed` is only a
// view: it must not outlive the call into host code that could drop its owner.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tresk {

class Borrowed {
public:
    explicit Borrowed(PyObject* p) noexcept : p_(p) {}
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_;
};

class Ref {
public:
    Ref() noexcept = default;

    // Takes over a new reference, e.g. the result of a C API call.  A null
    // pointer stands for "an exception is set".
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes a reference of our own to an object someone else owns.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    static Ref borrow(Borrowed b) noexcept { return borrow(b.get()); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::exchange(p_, std::exchange(other.p_, nullptr)));
        return *this;  // `old` releases the previous object only now, after the swap
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    Borrowed borrowed() const noexcept { return Borrowed(p_); }
    // Hands the reference to a C API call that steals it.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Ref old(std::exchange(p_, nullptr)); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace tresk
