// The WebView2 declarations are an ABI: each method must sit in the vtable
// slot written beside it. The entries come from the header's own lines
// (webview2_slots.cmake); each one's real slot is read from its
// pointer-to-member, which in the Itanium C++ ABI that GCC uses for mingw
// holds 1 + the slot's byte offset for a virtual function.
#include <gtest/gtest.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "slots_fixture.hpp"
#include "webview2.hpp"
#include "webview2_later.hpp"

namespace {

template <typename PMF>
long slot_of(PMF pmf) {
    struct Rep {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } rep;
    static_assert(sizeof(PMF) == sizeof(Rep), "not the Itanium member-pointer layout");
    std::memcpy(&rep, &pmf, sizeof rep);
    if ((rep.ptr & 1) == 0 || rep.adj != 0) return -1;  // not a virtual function of the object itself
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

struct Slot {
    std::string iface, method;
    long written, actual;
};
struct Interface {
    std::string name, base;
};
struct Declarations {
    std::vector<Interface> interfaces;
    std::vector<Slot> slots;
};

// What is wrong with a set of declarations: an interface and a method, or
// an interface and "" when its numbering is not consecutive from its base's end.
using Fault = std::pair<std::string, std::string>;

std::set<Fault> faults(const Declarations& d) {
    std::set<Fault> out;
    std::map<std::string, std::vector<long>> written;
    for (const Slot& s : d.slots) {
        if (s.actual != s.written) out.insert({s.iface, s.method});
        written[s.iface].push_back(s.written);
    }
    std::map<std::string, long> end;  // the first slot after each interface's own
    end["IUnknown"] = 3;
    for (const Interface& i : d.interfaces) {  // bases come first in a header
        std::vector<long>& w = written[i.name];
        std::sort(w.begin(), w.end());
        const auto base = end.find(i.base);
        long next = base == end.end() ? -1 : base->second;
        bool consecutive = base != end.end();
        for (long n : w) consecutive = consecutive && n == next++;
        if (!consecutive) out.insert({i.name, ""});
        end[i.name] = w.empty() ? (base == end.end() ? -1 : base->second) : w.back() + 1;
    }
    return out;
}

Declarations webview2_declarations() {
    using namespace sv::platform::wv2;
    Declarations d;
#define SV_WV2_INTERFACE(I, B) d.interfaces.push_back({#I, #B});
#define SV_WV2_SLOT(I, M, N) d.slots.push_back({#I, #M, N, slot_of(&I::M)});
#include "webview2_slots.inc"
#undef SV_WV2_INTERFACE
#undef SV_WV2_SLOT
    return d;
}

Declarations fixture_declarations() {
    using namespace slots_fixture;
    Declarations d;
#define SV_WV2_INTERFACE(I, B) d.interfaces.push_back({#I, #B});
#define SV_WV2_SLOT(I, M, N) d.slots.push_back({#I, #M, N, slot_of(&I::M)});
#include "slots_fixture.inc"
#undef SV_WV2_INTERFACE
#undef SV_WV2_SLOT
    return d;
}

struct Probe {
    virtual ~Probe() = default;  // two slots in this ABI: complete and deleting destructor
    virtual void a() {}
    virtual int b(int) { return 0; }
};

TEST(Webview2Slots, MemberPointersGiveTheSlot) {
    // The probe itself, on layouts whose slots are known.
    // (mingw's IUnknown adds a template QueryInterface beside the virtual one)
    using Query = HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**);
    EXPECT_EQ(slot_of(static_cast<Query>(&IUnknown::QueryInterface)), 0);
    EXPECT_EQ(slot_of(&IUnknown::AddRef), 1);
    EXPECT_EQ(slot_of(&IUnknown::Release), 2);
    EXPECT_EQ(slot_of(&Probe::a), 2);
    EXPECT_EQ(slot_of(&Probe::b), 3);
}

TEST(Webview2Slots, CheckFindsSwappedDroppedAndMisnumberedEntries) {
    const Declarations d = fixture_declarations();
    ASSERT_FALSE(d.slots.empty()) << "the fixture's lines were not read";
    const std::set<Fault> expected{
        {"Swapped", "put_Thing"}, {"Swapped", "get_Thing"}, {"Dropped", "fifth"}, {"Dropped", ""},
        {"WrongBase", "own"},     {"WrongBase", ""},
    };
    EXPECT_EQ(faults(d), expected);
}

TEST(Webview2Slots, EveryDeclaredMethodSitsInItsWrittenSlot) {
    const Declarations d = webview2_declarations();
    const std::set<Fault> found = faults(d);
    for (const Fault& f : found) {
        if (f.second.empty()) {
            ADD_FAILURE() << f.first << ": slot numbers are not consecutive from the end of its base";
            continue;
        }
        for (const Slot& s : d.slots)
            if (s.iface == f.first && s.method == f.second)
                ADD_FAILURE() << s.iface << "::" << s.method << " is written as slot " << s.written
                              << " but sits in slot " << s.actual;
    }
    // Every interface of the header was read, each with methods of its own.
    std::set<std::string> with_methods;
    for (const Slot& s : d.slots) with_methods.insert(s.iface);
    for (const Interface& i : d.interfaces) EXPECT_TRUE(with_methods.count(i.name)) << i.name << " has no methods read";
    EXPECT_TRUE(with_methods.count("ICoreWebView2"));
}

TEST(Webview2Slots, InterfaceIdsAreReadAsWrittenAndDistinct) {
    using namespace sv::platform::wv2;
    // The parser against IDs the system headers define.
    EXPECT_TRUE(IsEqualGUID(make_iid("00000000-0000-0000-C000-000000000046"), __uuidof(IUnknown)));
    EXPECT_TRUE(IsEqualGUID(make_iid("d57c7288-d4ad-4768-be02-9d969532d960"), __uuidof(IFileOpenDialog)));
    // One ID per interface: a copied ID would make QueryInterface hand out the wrong one.
    std::vector<std::pair<std::string, GUID>> ids;
#define SV_WV2_INTERFACE(I, B) ids.push_back({#I, I::iid});
#define SV_WV2_SLOT(I, M, N)
#include "webview2_slots.inc"
#undef SV_WV2_INTERFACE
#undef SV_WV2_SLOT
    ASSERT_FALSE(ids.empty());
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j)
            EXPECT_FALSE(IsEqualGUID(ids[i].second, ids[j].second)) << ids[i].first << " and " << ids[j].first;
}

}  // namespace
