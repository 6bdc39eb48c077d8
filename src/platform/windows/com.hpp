// COM for the WebView2 host: an owner for interface pointers, handler objects
// made from a function, and one way to connect a handler to an event.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "utf16.hpp"
#include "webview2.hpp"
#include "failure_note.hpp"

namespace sv::platform::win {

// Owns one reference to an interface.
template <typename T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Com& operator=(Com&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    // Takes over a reference the caller owns.
    static Com adopt(T* p) {
        Com c;
        c.p_ = p;
        return c;
    }
    // Adds a reference of its own.
    static Com share(T* p) {
        if (p) p->AddRef();
        return adopt(p);
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    template <typename U>
    Com<U> query() const {
        Com<U> out;
        if (p_) p_->QueryInterface(U::iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    T* p_ = nullptr;
};

// A handler object whose Invoke calls `fn`. Nothing may unwind into the runtime.
template <typename I, typename... A>
class Callback final : public I {
public:
    using Fn = std::function<HRESULT(A...)>;
    static Com<I> make(Fn fn) { return Com<I>::adopt(new Callback(std::move(fn))); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, I::iid)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
        try {
            return fn_(args...);
        } catch (...) {
            note_caught("webview2: event handler");
            return E_FAIL;
        }
    }

private:
    explicit Callback(Fn fn) : fn_(std::move(fn)) {}
    std::atomic<ULONG> refs_{1};
    Fn fn_;
};

namespace detail {
template <typename I, typename Invoke>
struct CallbackFor;
template <typename I, typename... A>
struct CallbackFor<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> {
    using type = Callback<I, A...>;
};
}  // namespace detail

// The handler object for interface `I`, its arguments read off I::Invoke.
template <typename I>
using CallbackOf = typename detail::CallbackFor<I, decltype(&I::Invoke)>::type;

// Connects `on` to one event of `source` through its add_ method. The handler
// holds `owner` weakly: an event that comes after the owner is gone does
// nothing, and the source's reference to the handler cannot keep the owner
// alive. `on` gets the owner and the event's own arguments. False when the
// source refused the handler.
template <typename Source, typename Base, typename Handler, typename Owner, typename On>
bool bind_event(Source* source, HRESULT (STDMETHODCALLTYPE Base::*add)(Handler*, wv2::EventToken*),
                const std::weak_ptr<Owner>& owner, On on, wv2::EventToken* token = nullptr) {
    auto handler = CallbackOf<Handler>::make([owner, on](auto... args) -> HRESULT {
        auto o = owner.lock();
        return o ? on(o, args...) : S_OK;
    });
    wv2::EventToken ignored{};
    return SUCCEEDED((source->*add)(handler.get(), token ? token : &ignored));
}

// A string the runtime allocated, as UTF-8; freed here.
inline std::string take(LPWSTR s) {
    if (!s) return {};
    std::string out = narrow(s);
    ::CoTaskMemFree(s);
    return out;
}

}  // namespace sv::platform::win
