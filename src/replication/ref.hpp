// Owning reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace replication {

/// Owns one strong reference, or nothing. Raw PyObject* appears only at C API calls.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    /// Takes over a new reference (a C API result); null stays null.
    static Ref steal(PyObject* ptr) noexcept { return Ref(ptr); }
    /// Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    /// Hands the reference to the caller (for C API functions that steal).
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

/// Adds a reference and returns the pointer, for fields that hold their own reference.
inline PyObject* new_reference(PyObject* ptr) noexcept {
    Py_INCREF(ptr);
    return ptr;
}

/// Stores `value` (a reference it takes over, or null) in the field `slot`, then drops the
/// reference the field held, as Py_XSETREF does (which the limited API lacks).
inline void replace_reference(PyObject*& slot, PyObject* value) noexcept {
    PyObject* previous = std::exchange(slot, value);
    Py_XDECREF(previous);
}

}  // namespace replication
