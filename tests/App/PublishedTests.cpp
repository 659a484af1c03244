#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/Published.h"

namespace mira {
namespace {

// Stands in for the model: counts its change signal and records each handler call with the
// value the signal's receivers and the store saw.
struct Owner {
    Defaults store{std::filesystem::path()};  // memory only
    int announced = 0;
    std::vector<bool> written;
    void changed() { ++announced; }
    void wrote(bool changed) { written.push_back(changed); }
};

// No ==: every write counts as a change.
struct Opaque {
    int n = 0;
};

TEST(Published, AnnouncesOnlyChangesAndTellsTheHandlerEveryWrite) {
    Owner o;
    Published<Owner, int> value(&o, &Owner::changed, 1, &Owner::wrote);
    struct Case {
        int write;
        bool changed;
        int announced;
    };
    for (auto c : std::vector<Case>{{1, false, 0}, {2, true, 1}, {2, false, 1}, {3, true, 2}}) {
        SCOPED_TRACE(c.write);
        EXPECT_EQ(value.set(c.write), c.changed);
        EXPECT_EQ(value.get(), c.write);
        EXPECT_EQ(o.announced, c.announced);
        EXPECT_EQ(o.written.back(), c.changed);
    }
    EXPECT_EQ(o.written.size(), 4u);

    Published<Owner, Opaque> opaque(&o, &Owner::changed, Opaque{});
    opaque.set({});
    opaque.set({});
    EXPECT_EQ(o.announced, 4);
}

TEST(Published, ReceiversSeeTheNewValueAndTheHandlerSeesItSaved) {
    struct Watcher : Owner {
        Published<Watcher, int64_t>* value = nullptr;
        std::vector<int64_t> seen;
        void changed() { seen.push_back(value->get()); }
        void wrote(bool) { seen.push_back(store.integer("k").value_or(-1)); }
    } o;
    Published<Watcher, int64_t> value(&o, &Watcher::changed, o.store, "k", 0, SaveOn::everyWrite, &Watcher::wrote);
    o.value = &value;
    value.set(5);
    EXPECT_EQ(o.seen, (std::vector<int64_t>{5, 5}));
}

TEST(Published, SavedValuesLoadTheirKeyAndWriteItBack) {
    Owner o;
    o.store.set("every", 4);
    o.store.set("change", 4);
    Published<Owner, int64_t> every(&o, &Owner::changed, o.store, "every", 1);
    Published<Owner, int64_t> change(&o, &Owner::changed, o.store, "change", 1, SaveOn::change);
    EXPECT_EQ(every.get(), 4);
    EXPECT_EQ(change.get(), 4);

    // Written back at once; an unchanged write repairs the key only when saving on every write.
    every.set(7);
    change.set(7);
    EXPECT_EQ(o.store.integer("every"), 7);
    EXPECT_EQ(o.store.integer("change"), 7);
    o.store.remove("every");
    o.store.remove("change");
    every.set(7);
    change.set(7);
    EXPECT_EQ(o.store.integer("every"), 7);
    EXPECT_FALSE(o.store.contains("change"));
    EXPECT_EQ(o.announced, 2);
}

}  // namespace
}  // namespace mira
