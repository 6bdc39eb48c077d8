// Declarations with deliberate faults, to show that the slot check finds them:
// the check's own test, not an interface of any engine.
#pragma once

#include <windows.h>

namespace slots_fixture {

struct Sound : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE first() = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE second(int a, LPCWSTR b) = 0;  // 4
};

// Derives from an interface of its own: numbering goes on after the base's.
struct SoundDerived : Sound {
    virtual HRESULT STDMETHODCALLTYPE unused_third() { return E_NOTIMPL; }  // 5
    virtual HRESULT STDMETHODCALLTYPE fourth(BOOL* out) = 0;  // 6
};

// Two entries in the wrong order.
struct Swapped : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE put_Thing(BOOL v) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE get_Thing(BOOL* v) = 0;  // 3
};

// The entry of slot 4 is missing: the next one lands in its place.
struct Dropped : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE third() = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE fifth() = 0;  // 5
};

// Numbered as if its base were IUnknown.
struct WrongBase : Sound {
    virtual HRESULT STDMETHODCALLTYPE own() = 0;  // 3
};

}  // namespace slots_fixture
