#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/overlays/IslandHost.h"
#include "runtime/SerialQueue.h"

using namespace ovra;

namespace {

// Records what reaches the overlays, in order.
struct RecordingSurfaces : IslandHost::Surfaces {
    // Borrowed from the test, which must keep it alive as long as the host; written on the main
    // queue.
    std::vector<std::string>* log;
    explicit RecordingSurfaces(std::vector<std::string>* l) : log(l) {}
    void update(const CaptionSnapshot& s) override {
        // Names a snapshot by its last row, or "-" when it has no rows.
        log->push_back("update " + (s.rows.empty() ? std::string("-") : s.rows.back().id));
    }
    void apply(const IslandConfig& c) override {
        log->push_back(std::string("apply ") + (c.visible ? "visible" : "hidden"));
    }
};

CaptionSnapshot snapshotWithRow(const std::string& id) {
    return CaptionSnapshot::fromJSON(
        {{"rows", nlohmann::json::array({{{"id", id}, {"source", "text " + id}}})}});
}

IslandConfig config(bool visible) {
    return IslandConfig::fromJSON({{"visible", visible}});
}

}  // namespace

TEST(IslandHost, BurstOfSnapshotsGivesOneUpdateWithTheNewest) {
    SerialQueue main("ovra.test.main");
    std::vector<std::string> log;
    int created = 0;
    auto host = std::make_shared<IslandHost>(main, [&] {
        ++created;
        return std::make_unique<RecordingSurfaces>(&log);
    });
    // Hold the main queue so that everything below is queued before any pass runs.
    std::promise<void> gate;
    // The shared future can be copied, so the closure holding it can be too. The queue's thread
    // stands still here until the gate is opened.
    main.async([f = gate.get_future().share()] { f.wait(); });
    for (int i = 1; i <= 10; ++i) host->update(snapshotWithRow("r" + std::to_string(i)));
    gate.set_value();
    main.drain();
    // r1 to r9 were each replaced before the pass ran, so the overlays see r10 alone.
    EXPECT_EQ(log, (std::vector<std::string>{"update r10"}));

    host->update(snapshotWithRow("r11"));
    main.drain();
    EXPECT_EQ(log.back(), "update r11");
    // Both passes used the same overlays; the factory is not asked again.
    EXPECT_EQ(created, 1);
}

TEST(IslandHost, ConfigurationsAreNeverCoalesced) {
    SerialQueue main("ovra.test.main");
    std::vector<std::string> log;
    auto host = std::make_shared<IslandHost>(
        main, [&] { return std::make_unique<RecordingSurfaces>(&log); });
    std::promise<void> gate;
    main.async([f = gate.get_future().share()] { f.wait(); });
    host->update(snapshotWithRow("A"));
    host->configure(config(true));
    host->update(snapshotWithRow("B"));
    // Hiding directly after showing must not swallow the showing: each configuration is queued on
    // its own, while snapshots share one slot.
    host->configure(config(false));
    gate.set_value();
    main.drain();
    // A is replaced by B, which rides with the pass queued before the first configuration.
    EXPECT_EQ(log, (std::vector<std::string>{"update B", "apply visible", "apply hidden"}));
}

TEST(IslandHost, ActionsBeforeTheCallbackIsSetAreDropped) {
    SerialQueue main("ovra.test.main");
    std::vector<std::string> log;
    RecordingSurfaces* surfaces = nullptr;
    auto host = std::make_shared<IslandHost>(main, [&] {
        auto s = std::make_unique<RecordingSurfaces>(&log);
        // The host takes ownership of the overlays, so a plain pointer is kept to raise actions
        // from them.
        surfaces = s.get();
        return s;
    });
    std::vector<std::string> actions;
    host->configure(config(true));
    main.drain();
    ASSERT_NE(surfaces, nullptr);
    // Actions are raised on the main queue, as real overlays would do; sync also makes each one
    // finish before the next line.
    main.sync([&] { surfaces->onAction(IslandAction::pause()); });  // no callback yet: dropped
    host->onAction = [&](const IslandAction& a) { actions.emplace_back(a.name()); };
    main.sync([&] { surfaces->onAction(IslandAction::stop()); });
    EXPECT_EQ(actions, (std::vector<std::string>{"stop"}));
}

TEST(IslandHost, AProcessWithoutOverlaysAsksForThemOnce) {
    SerialQueue main("ovra.test.main");
    int asked = 0;
    // The return type is spelled out because a bare nullptr would not convert to the pointer type
    // the factory must return.
    auto host = std::make_shared<IslandHost>(main, [&]() -> std::unique_ptr<IslandHost::Surfaces> {
        ++asked;
        return nullptr;
    });
    host->update(snapshotWithRow("A"));
    host->configure(config(true));
    main.drain();
    host->update(snapshotWithRow("B"));
    main.drain();
    // A null answer is remembered too: two snapshots and a configuration arrive, yet the factory
    // is called once.
    EXPECT_EQ(asked, 1);
}
