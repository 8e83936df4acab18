#pragma once
// The owner of every reference-counted GStreamer object a handle wraps: a copy adds a
// reference, the last copy releases it. The GStreamer types stay opaque here.
#include <utility>

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GstPad GstPad;
typedef struct _GstPadTemplate GstPadTemplate;
typedef struct _GstCaps GstCaps;
typedef struct _GstStructure GstStructure;
typedef struct _GstClock GstClock;
typedef struct _GstQuery GstQuery;
typedef struct _GstEvent GstEvent;

namespace nv::common::gst {

namespace detail {
void Acquire(GstElement* p) noexcept;
void Release(GstElement* p) noexcept;
void Acquire(GstBus* p) noexcept;
void Release(GstBus* p) noexcept;
void Acquire(GstMessage* p) noexcept;
void Release(GstMessage* p) noexcept;
void Acquire(GstPad* p) noexcept;
void Release(GstPad* p) noexcept;
void Acquire(GstCaps* p) noexcept;
void Release(GstCaps* p) noexcept;
void Acquire(GstClock* p) noexcept;
void Release(GstClock* p) noexcept;
}  // namespace detail

template <class T>
class Handle {
public:
    Handle() = default;
    // Takes over a full reference the caller owns.
    static Handle Adopt(T* p) noexcept {
        Handle h;
        h.p_ = p;
        return h;
    }
    // Adds a reference of its own.
    static Handle Ref(T* p) noexcept {
        if (p) detail::Acquire(p);
        return Adopt(p);
    }

    Handle(const Handle& o) noexcept : p_(o.p_) {
        if (p_) detail::Acquire(p_);
    }
    Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Handle& operator=(Handle o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Handle() {
        if (p_) detail::Release(p_);
    }

    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace nv::common::gst
