/*
 * Checks three pieces of logic that turn audio device state into a decision: which output to route
 * to, how long to wait before a restart, and whether a device change is worth reporting. Device
 * lists, defaults, transports and time points are handed in as plain values, so a case is fully
 * described by its arguments. Routing and classification run through tables whose rows differ by
 * one condition at a time. The restart and change-filter tests instead call one object repeatedly,
 * because its answer depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/DeviceChangeFilter.h"
#include "core/OutputRoutePolicy.h"
#include "core/RestartPolicy.h"

using namespace ovra;
using Decision = OutputRouteDecision;
using Kind = OutputListeningKind;

namespace {

// The kind stored in a binding matters as much as its id: the same observation can keep a speaker
// binding and lose a headphone one.
const OutputBinding phones{"phones", Kind::headphones};
const OutputBinding speakers{"spk", Kind::speakers};
// In the rows below an unknown kind is treated as cautiously as headphones: the binding is lost
// when the device turns into speakers, or when the default moves to a device without a kind.
const OutputBinding unknownDevice{"dev", Kind::unknown};

// Arguments left out mean "nothing reported": no default, no kind entries, no dead devices. A
// device in both `available` and `notAlive` is listed but does not count as present.
OutputRouteObservation observe(std::set<std::string> available, std::optional<std::string> def,
                               std::map<std::string, Kind> kinds = {},
                               std::set<std::string> notAlive = {}) {
    return {std::move(available), std::move(def), std::move(kinds), std::move(notAlive)};
}

}  // namespace

TEST(OutputRoutePolicy, EvaluateRules) {
    // Each name starts with the number of the rule it exercises, so a failure points straight at
    // the rule.
    struct Case {
        const char* name;
        // Empty means no device was chosen, and the route follows the system default. Only then do
        // the rows numbered 3 and 4 apply.
        std::optional<std::string> selected;
        // Empty means no output is bound yet, which leaves nothing to lose unless a selected
        // device is itself absent.
        std::optional<OutputBinding> bound;
        OutputRouteObservation observed;
        Decision expected;
    };
    // A selection outranks the default: with "a" selected and "b" as default, 2c rebinds to "a".
    // Without a selection, the default is followed only if it is present, and the kinds then
    // decide. Speakers move to any present default, headphones move to other headphones, but
    // headphones facing a speaker default give lost("phones") although "phones" is still
    // available. So sound does not jump from headphones to speakers by itself. Note that lost
    // names the device being given up, not the new one.
    const Case cases[] = {
        {"3b follow live default", {}, {}, observe({"a"}, "a"), Decision::rebind("a")},
        {"3a no default", {}, {}, observe({"a"}, {}), Decision::keep()},
        {"3a default not available", {}, {}, observe({"a"}, "b"), Decision::keep()},
        {"3a default not alive", {}, {}, observe({"a"}, "a", {}, {"a"}), Decision::keep()},
        {"2a selected missing, nothing bound", "x", {}, observe({"a"}, "a"), Decision::lost("x")},
        {"2b selected not alive", "a", {}, observe({"a"}, "a", {}, {"a"}), Decision::lost("a")},
        {"2c selected, nothing bound", "a", {}, observe({"a", "b"}, "b"), Decision::rebind("a")},
        {"2d selected equals bound", "phones", phones, observe({"phones"}, {}), Decision::keep()},
        {"2d selected differs from bound", "a", phones, observe({"a", "phones"}, "phones"),
         Decision::rebind("a")},
        {"1a bound gone", {}, phones, observe({"a"}, "a"), Decision::lost("phones")},
        {"1b bound not alive",
         {},
         phones,
         observe({"phones", "a"}, "a", {}, {"phones"}),
         Decision::lost("phones")},
        {"1b selected bound not alive", "phones", phones, observe({"phones"}, {}, {}, {"phones"}),
         Decision::lost("phones")},
        {"1c unknown now speakers",
         {},
         unknownDevice,
         observe({"dev"}, "dev", {{"dev", Kind::speakers}}),
         Decision::lost("dev")},
        {"1c headphones now speakers", "phones", phones,
         observe({"phones"}, {}, {{"phones", Kind::speakers}}), Decision::lost("phones")},
        {"1c no entry, no loss", {}, unknownDevice, observe({"dev"}, "dev"), Decision::keep()},
        {"1c bound speakers stay speakers",
         {},
         speakers,
         observe({"spk"}, "spk", {{"spk", Kind::speakers}}),
         Decision::keep()},
        {"4a default is bound", {}, phones, observe({"phones"}, "phones"), Decision::keep()},
        {"4a no default", {}, phones, observe({"phones"}, {}), Decision::keep()},
        {"4a default not alive",
         {},
         phones,
         observe({"phones", "b"}, "b", {}, {"b"}),
         Decision::keep()},
        {"4b speakers follow any default",
         {},
         speakers,
         observe({"spk", "b"}, "b"),
         Decision::rebind("b")},
        {"4c headphones to headphones",
         {},
         phones,
         observe({"phones", "b"}, "b", {{"b", Kind::headphones}}),
         Decision::rebind("b")},
        {"4d headphones to built-in speakers",
         {},
         phones,
         observe({"phones", "spk"}, "spk", {{"spk", Kind::speakers}}),
         Decision::lost("phones")},
        {"4d unknown to unclassified",
         {},
         unknownDevice,
         observe({"dev", "b"}, "b"),
         Decision::lost("dev")},
    };
    // All rows share one source line, so the row name is streamed to tell which of them failed.
    for (const auto& c : cases) {
        EXPECT_EQ(OutputRoutePolicy::evaluate(c.selected, c.bound, c.observed), c.expected)
            << c.name;
    }
}

TEST(OutputRoutePolicy, ObservationAndRefreshedKind) {
    // "b" is available but not alive and "c" is not listed at all; both must read as not present.
    // "b" also has no kind entry, which reads as unknown.
    const auto o = observe({"a", "b"}, {}, {{"a", Kind::speakers}}, {"b"});
    EXPECT_TRUE(o.isPresent("a"));
    EXPECT_FALSE(o.isPresent("b"));
    EXPECT_FALSE(o.isPresent("c"));
    EXPECT_EQ(o.kind("a"), Kind::speakers);
    EXPECT_EQ(o.kind("b"), Kind::unknown);
    // The first argument is the stored kind, the second the new one. An update to headphones is
    // taken over, but neither headphones nor unknown is overwritten by speakers. If it were, the
    // evaluation would see speakers bound and rule 1c could no longer report the loss.
    EXPECT_EQ(OutputRoutePolicy::refreshedKind(Kind::speakers, Kind::headphones), Kind::headphones);
    EXPECT_EQ(OutputRoutePolicy::refreshedKind(Kind::headphones, Kind::speakers), Kind::headphones);
    EXPECT_EQ(OutputRoutePolicy::refreshedKind(Kind::unknown, Kind::speakers), Kind::unknown);
    EXPECT_EQ(outputListeningKind("headphones"), Kind::headphones);
    // Parsing is case-sensitive, and a word that does not match gives no value rather than
    // Kind::unknown.
    EXPECT_EQ(outputListeningKind("Speakers"), std::nullopt);
    EXPECT_EQ(rawValue(Kind::unknown), "unknown");
}

TEST(OutputRoutePolicy, DataSourceCodes) {
    // The codes are compared with literals, so an edit to a constant fails here even if the
    // classification rows, which use the same constants, still pass.
    EXPECT_EQ(OutputRoutePolicy::DataSource::headphones, 0x6864706Eu);
    EXPECT_EQ(OutputRoutePolicy::DataSource::internalSpeaker, 0x6973706Bu);
    EXPECT_EQ(OutputRoutePolicy::DataSource::externalSpeaker, 0x6573706Bu);
}

TEST(OutputRoutePolicy, Classify) {
    using namespace OutputRoutePolicy;
    struct Case {
        const char* transport;
        const char* name;
        // Both optionals distinguish "not reported" from a real answer: a jack value of false
        // means nothing is plugged in and gives speakers for a built-in device.
        std::optional<uint32_t> dataSource;
        std::optional<bool> jack;
        Kind expected;
    };
    // The rows fix the order in which hints win. A known data source beats the jack, the transport
    // and the name: "Headphones" over usb with the internal speaker source is speakers. An
    // unrecognised source such as "line" is passed over, so the jack decides for built_in. HDMI,
    // DisplayPort and AirPlay are speakers whatever the name says. For usb, pci, virtual and
    // bluetooth the name is searched, ignoring ASCII case, and only without a match does the
    // transport give a default: "Car" over bluetooth is headphones, "Loopback" on virtual is
    // unknown.
    const Case cases[] = {
        {"usb", "", DataSource::headphones, false, Kind::headphones},
        {"usb", "Headphones", DataSource::internalSpeaker, {}, Kind::speakers},
        {"built_in", "", DataSource::externalSpeaker, true, Kind::speakers},
        {"built_in", "", fourCC("line"), true, Kind::headphones},
        {"built_in", "", {}, false, Kind::speakers},
        {"hdmi", "Headphones", fourCC("line"), {}, Kind::speakers},
        {"displayport", "Headset", {}, {}, Kind::speakers},
        {"airplay", "AirPods", {}, {}, Kind::speakers},
        {"usb", "USB Headset", {}, {}, Kind::headphones},
        {"usb", "Desk Speaker", {}, {}, Kind::speakers},
        {"virtual", "Loopback", {}, {}, Kind::unknown},
        {"virtual", "HEADPHONE AMP", {}, {}, Kind::headphones},
        {"pci", "My EarBuds", {}, {}, Kind::headphones},
        {"pci", "AIRPODS Pro", {}, {}, Kind::headphones},
        {"virtual", "蓝牙耳机", {}, {}, Kind::headphones},
        {"bluetooth", "外置扬声器", {}, {}, Kind::speakers},
        {"virtual", "Earphones", {}, {}, Kind::headphones},
        {"bluetooth", "Car", {}, {}, Kind::headphones},
        {"bluetooth_le", "", {}, {}, Kind::headphones},
        {"built_in", "MacBook", {}, {}, Kind::speakers},
        {"", "", {}, {}, Kind::unknown},
        // Non-ASCII and even invalid UTF-8 around the word do not hide it.
        {"virtual", "ΣΤΈΡΕΟ SPEAKER", {}, {}, Kind::speakers},
        {"virtual", "\xFF\xFE HEADSET", {}, {}, Kind::headphones},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(c.transport, c.name, c.dataSource, c.jack), c.expected)
            << c.transport << " / " << c.name;
    }
}

TEST(RestartPolicy, DelaysWithinTheWindow) {
    using namespace std::chrono_literals;
    // Delays and window length are both in seconds. The number of failures inside the window,
    // including the one being recorded, picks the delay.
    RestartPolicy policy({0.5, 1, 2, 4}, 60);
    // Time is passed in by the caller, so the test can step over a minute without sleeping.
    const RestartPolicy::TimePoint t0{};
    EXPECT_EQ(policy.recordFailure(t0), 0.5);
    EXPECT_EQ(policy.recordFailure(t0 + 1s), 1.0);
    EXPECT_EQ(policy.recordFailure(t0 + 2s), 2.0);
    EXPECT_EQ(policy.recordFailure(t0 + 3s), 4.0);
    // The fifth failure within the window has no delay left in a list of four, and the empty
    // result means no further restart.
    EXPECT_EQ(policy.recordFailure(t0 + 4s), std::nullopt);
    // Still exhausted: failures keep being recorded.
    EXPECT_EQ(policy.recordFailure(t0 + 59s), std::nullopt);
    // Counts the failures at 0, 1, 2, 3, 4 and 59 s, including the two that got no delay.
    EXPECT_EQ(policy.failures().size(), 6u);

    // 60 s after the first failure it leaves the window; the other five remain.
    EXPECT_EQ(policy.recordFailure(t0 + 60s), std::nullopt);
    EXPECT_EQ(policy.failures().size(), 6u);

    // 60 s or more after all earlier failures: fresh again.
    EXPECT_EQ(policy.recordFailure(t0 + 120s), 0.5);
    // Without the reset, the failure at 121 s would be the second in the window after the one at
    // 120 s and would give 1.0.
    policy.reset();
    EXPECT_TRUE(policy.failures().empty());
    EXPECT_EQ(policy.recordFailure(t0 + 121s), 0.5);
}

TEST(RestartPolicy, WindowEdge) {
    using namespace std::chrono_literals;
    // The three policies pin the window edge to the millisecond. At an age of 59.999 s the first
    // failure still counts, so the next one is the second and gets 1.0.
    RestartPolicy justInside({0.5, 1}, 60);
    const RestartPolicy::TimePoint t0{};
    justInside.recordFailure(t0);
    EXPECT_EQ(justInside.recordFailure(t0 + 59999ms), 1.0);

    // An age of exactly 60 s is already outside, so the count starts again at the first delay.
    RestartPolicy atEdge({0.5, 1}, 60);
    atEdge.recordFailure(t0);
    EXPECT_EQ(atEdge.recordFailure(t0 + 60s), 0.5);

    RestartPolicy justPast({0.5, 1}, 60);
    justPast.recordFailure(t0);
    EXPECT_EQ(justPast.recordFailure(t0 + 60001ms), 0.5);

    // A failure stamped later than now is kept.
    RestartPolicy future({0.5, 1}, 60);
    // Its age is negative, minus 100 s, which is below the window length. The next failure is
    // therefore the second and gets 1.0.
    future.recordFailure(t0 + 100s);
    EXPECT_EQ(future.recordFailure(t0), 1.0);

    // With an empty list there would be no first delay to return, so construction itself refuses
    // it.
    EXPECT_THROW(RestartPolicy({}, 60), std::invalid_argument);
}

TEST(DeviceChangeFilter, SignatureAndEmission) {
    // An absent default is written as "-", which keeps all four fields in place.
    const auto empty = DeviceChangeFilter::signature({}, {}, {}, {});
    EXPECT_EQ(empty, "in:|out:|din:-|dout:-");
    EXPECT_EQ(empty, DeviceChangeFilter::signature({}, {}, {}, {}));
    EXPECT_NE(empty, DeviceChangeFilter::signature({}, {}, "m", {}));
    EXPECT_NE(empty, DeviceChangeFilter::signature({}, {}, {}, "s"));
    // UIDs are sorted, so the order in which the system lists devices does not matter. Duplicates
    // are kept: two "a" inputs give "a,a".
    EXPECT_EQ(DeviceChangeFilter::signature({"b", "a", "a"}, {"z", "y"}, "a", "y"),
              "in:a,a,b|out:y,z|din:a|dout:y");
    // The same UID as an input or as an output is a different device set.
    EXPECT_NE(DeviceChangeFilter::signature({"x"}, {}, {}, {}),
              DeviceChangeFilter::signature({}, {"x"}, {}, {}));

    // From a device list: order and malformed entries do not count.
    using nlohmann::json;
    // The number 5 and the entry without a uid are skipped, and a null default reads like a
    // missing key. That is why this list and the next give the same signature.
    const json a = {{"inputs", {{{"uid", "m1"}}, {{"uid", "m2"}}}},
                    {"outputs", {{{"uid", "o1"}}, 5, {{"name", "x"}}}},
                    {"defaultInput", "m1"},
                    {"defaultOutput", nullptr}};
    const json b = {{"inputs", {{{"uid", "m2"}}, {{"uid", "m1"}}}},
                    {"outputs", {{{"uid", "o1"}}}},
                    {"defaultInput", "m1"}};
    EXPECT_EQ(DeviceChangeFilter::signature(a), "in:m1,m2|out:o1|din:m1|dout:-");
    EXPECT_EQ(DeviceChangeFilter::signature(a), DeviceChangeFilter::signature(b));
    // The devices stay the same and only the default output changes, which must still count as a
    // change.
    json c = b;
    c["defaultOutput"] = "o1";
    EXPECT_NE(DeviceChangeFilter::signature(b), DeviceChangeFilter::signature(c));
    // Input of the wrong shape, be it the whole value or just one list, reads as no devices and
    // does not throw.
    EXPECT_EQ(DeviceChangeFilter::signature(json::array()), empty);
    EXPECT_EQ(DeviceChangeFilter::signature(json{{"inputs", "bad"}}), empty);

    // The first signature an unprimed filter sees becomes its baseline and is not reported; only a
    // later, different one is.
    DeviceChangeFilter fresh;
    EXPECT_FALSE(fresh.shouldEmit("X"));
    EXPECT_TRUE(fresh.shouldEmit("Y"));

    // Priming sets the baseline up front, so a different first signature would be reported. An
    // emitted signature becomes the new baseline, which is why the second "Y" stays silent.
    DeviceChangeFilter filter;
    filter.prime("X");
    EXPECT_FALSE(filter.shouldEmit("X"));
    EXPECT_TRUE(filter.shouldEmit("Y"));
    EXPECT_FALSE(filter.shouldEmit("Y"));
}
