/*
 * Runs ScreenQR on fake permissions, a fake grabber and a fake detector, and checks the path from
 * the monitor list to the final list of texts. A scan checks access, grabs the monitors with the
 * primary first, passes the pictures to the detector, then orders and filters what was found;
 * failures leave it as a HelperError. The tests change the shared fakes after the ScreenQR is
 * built, so they steer a scan by setting them before the call and afterwards read back what was
 * grabbed, seen or logged. Reading order, overlay coverage and painting over are also tested
 * directly on plain data.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fakes/FakePermissions.h"
#include "fakes/FakeScreenGrabber.h"
#include "fakes/LogCapture.h"
#include "helper/qr/ScreenQR.h"

namespace ovra {
namespace {

NormalizedBox box(double left, double top, double size = 0.1) {
    return {left, top - size, left + size, top};
}

QRSymbol code(const std::string& text, double left = 0.1, double top = 0.9) {
    return {text, box(left, top)};
}

// The expected order holds indices into boxes, so {1, 0} means that the second box is read first.
// In the case with two rows of two, the tops 0.9 and 0.89 form the upper row, read from the left
// as 3, 1; then 0.305 and 0.3 give 2, 0.
TEST(ReadingOrder, RowsThenLeftToRightAndStableOtherwise) {
    struct Case {
        const char* name;
        std::vector<NormalizedBox> boxes;
        std::vector<size_t> order;
    };
    const std::vector<Case> cases = {
        {"tops 0.01 apart form a row: left first", {box(0.6, 0.80), box(0.2, 0.81)}, {1, 0}},
        {"tops 0.03 apart: higher first, whatever the left edges",
         {box(0.2, 0.80), box(0.6, 0.83)},
         {1, 0}},
        {"equal boxes keep the detector's order", {box(0.3, 0.5), box(0.3, 0.5)}, {0, 1}},
        // 0.015 steps: neighbours share a row, the ends do not. The result is the stable
        // insertion order, the same on every run.
        {"staircase", {box(0.9, 0.500), box(0.5, 0.515), box(0.1, 0.530)}, {2, 1, 0}},
        // Each neighbour pair is a row, so the highest code, 0.03 above the first, ends last.
        {"staircase given low to high on the left",
         {box(0.1, 0.50), box(0.5, 0.515), box(0.9, 0.53)},
         {0, 1, 2}},
        {"two rows of two",
         {box(0.6, 0.3), box(0.6, 0.9), box(0.1, 0.305), box(0.1, 0.89)},
         {3, 1, 2, 0}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ScreenQR::readingOrder(c.boxes), c.order) << c.name;
}

class ScreenQRTest : public ::testing::Test {
protected:
    ScreenQRTest() {
        // Listed secondary first: the scan must still start with the primary.
        grabber.monitorList = {{"RIGHT", {1920, 0, 1920, 1080}, false},
                               {"LEFT", {0, 0, 1920, 1080}, true}};
    }
    // Fake pictures carry the monitor's index in the server's list: 1 is LEFT, 0 is RIGHT.
    static constexpr size_t left = 1, right = 0;

    // The fakes come before qr because it is built from them, and members are destroyed in reverse
    // order, so they also outlive it.
    FakePermissions permissions;
    FakeScreenGrabber grabber;
    FakeQRDetector detector;
    // Windows listed with pid 4242 count as the process's own in the tests below.
    ScreenQR qr{
        {.permissions = permissions, .grabber = grabber, .detector = detector, .ownPid = 4242}};
};

// Codes are sorted per monitor and not across the whole screen: right-high has its top at 0.9 and
// still follows the left codes at about 0.5. On the left, tops of 0.50 and 0.51 share a row, so
// left-a comes first by its left edge.
TEST_F(ScreenQRTest, PrimaryFirstThenReadingOrderWithinEachMonitor) {
    detector.symbols[right] = {code("right-low", 0.1, 0.2), code("right-high", 0.8, 0.9)};
    detector.symbols[left] = {code("left-b", 0.5, 0.5), code("left-a", 0.1, 0.51)};
    LogCapture log;
    EXPECT_EQ(qr.scanScreens({}),
              (std::vector<std::string>{"left-a", "left-b", "right-high", "right-low"}));
    EXPECT_EQ(grabber.grabbed, (std::vector<PixelRect>{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}));
    // The scan writes a single summary line, not one per monitor.
    EXPECT_EQ(log.lines("screen QR: ").size(), 1u);
    EXPECT_NE(log.text().find("INFO screen QR: 2 display(s), 4 code(s)"), std::string::npos)
        << log.text();
}

// Text that is blank or longer than 2048 bytes is dropped, control characters are removed from the
// ends, and a text already found on another monitor is not repeated. The list stops at eight:
// three from the left, then long2048 and "3" to "6", so "7" and "8" are left out.
TEST_F(ScreenQRTest, PayloadsAreCleanedAcrossMonitors) {
    const std::string long2049(2049, 'x');
    const std::string long2048(2048, 'y');
    detector.symbols[left] = {code("same", 0.1, 0.9), code(" \t\n ", 0.3, 0.9),
                              code(long2049, 0.5, 0.9), code("\x01tab\x7f", 0.7, 0.9),
                              code("two", 0.1, 0.5)};
    detector.symbols[right] = {
        code("same", 0.1, 0.9), code(long2048, 0.2, 0.9), code("3", 0.3, 0.9), code("4", 0.4, 0.9),
        code("5", 0.5, 0.9),    code("6", 0.6, 0.9),      code("7", 0.7, 0.9), code("8", 0.8, 0.9)};
    const auto payloads = qr.scanScreens({});
    EXPECT_EQ(payloads,
              (std::vector<std::string>{"same", "tab", "two", long2048, "3", "4", "5", "6"}));
}

TEST_F(ScreenQRTest, CodesWithoutTextAreSkipped) {
    // The explicit length keeps the zero byte in the string; without it the literal would end
    // after two bytes. These bytes are not valid UTF-8, while the accented text below is and stays
    // unchanged.
    detector.symbols[left] = {code(std::string("\xff\xfe\x00\x81", 4), 0.1, 0.9),
                              code("text", 0.5, 0.9), code("caf\xc3\xa9", 0.1, 0.5)};
    EXPECT_EQ(qr.scanScreens({}), (std::vector<std::string>{"text", "caf\xc3\xa9"}));
}

// An empty monitor list is a normal result with its own log line, not an error.
TEST_F(ScreenQRTest, NoMonitorsGiveNothing) {
    grabber.monitorList.clear();
    LogCapture log;
    EXPECT_TRUE(qr.scanScreens({}).empty());
    EXPECT_NE(log.text().find("screen QR: 0 display(s), 0 code(s)"), std::string::npos);
}

TEST_F(ScreenQRTest, MissingAccessAsksOnceAndCapturesNothing) {
    permissions.screenGranted = false;
    LogCapture log;
    for (int call = 1; call <= 2; ++call) {
        try {
            qr.scanScreens({});
            ADD_FAILURE() << "scan ran without access";
        } catch (const HelperError& e) {
            EXPECT_EQ(e, HelperError("screen_recording_permission",
                                     "Screen Recording access is not granted"));
        }
        // The count grows with the calls, one request for each scan, so an earlier refusal does
        // not stop the next scan from asking again.
        EXPECT_EQ(permissions.screenRequests.load(), call);
    }
    // Access is checked before the grabber is opened, so a refused scan takes no picture.
    EXPECT_EQ(grabber.opened.load(), 0);
    EXPECT_TRUE(log.lines("screen QR").empty());
}

TEST_F(ScreenQRTest, CaptureFailureEndsTheScanButDetectionFailureOnlySkipsTheMonitor) {
    detector.symbols[left] = {code("first")};
    detector.failures[right] = "detector broke";
    // The broken detector on the right monitor costs only that monitor's codes.
    EXPECT_EQ(qr.scanScreens({}), (std::vector<std::string>{"first"}));

    // The right monitor is grabbed second, so the left one has already been captured without
    // trouble; the scan still fails as a whole and returns no partial list.
    grabber.grabErrors.emplace(right, ScreenCaptureError("X error BadMatch on GetImage"));
    LogCapture log;
    try {
        qr.scanScreens({});
        ADD_FAILURE() << "a failed capture passed";
    } catch (const HelperError& e) {
        EXPECT_EQ(e, HelperError("qr_scan_failed", "X error BadMatch on GetImage"));
    }
    EXPECT_TRUE(log.lines("screen QR").empty());
}

// A HelperError passes through unchanged. A capture error becomes a permission error if its flag
// is set or if access is missing at that moment, which is why "lost" and "cannot open the X
// display" end differently. Other exceptions become qr_scan_failed with their message kept.
TEST_F(ScreenQRTest, ClassifiesErrors) {
    struct Case {
        std::function<void()> raise;
        bool granted;
        HelperError expected;
    };
    const std::vector<Case> cases = {
        {[] { throw HelperError("unsupported", "x"); }, true, {"unsupported", "x"}},
        {[] { throw ScreenCaptureError("declined", true); },
         true,
         {"screen_recording_permission", "declined"}},
        {[] { throw ScreenCaptureError("cannot open the X display"); },
         true,
         {"qr_scan_failed", "cannot open the X display"}},
        {[] { throw std::runtime_error("other"); }, true, {"qr_scan_failed", "other"}},
        {[] { throw ScreenCaptureError("lost"); }, false, {"screen_recording_permission", "lost"}},
    };
    for (const auto& c : cases) {
        // Must be set before classify is called, because the result depends on the current access
        // and not only on the exception.
        permissions.screenGranted = c.granted;
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(qr.classify(e), c.expected) << c.expected.description();
        }
    }
}

// An error on opening the grabber takes the same route as one on grabbing, so callers see a
// HelperError in both cases.
TEST_F(ScreenQRTest, FailuresBeforeTheFirstPictureAreClassified) {
    grabber.openError = ScreenCaptureError("cannot open the X display :99");
    try {
        qr.scanScreens({});
        ADD_FAILURE();
    } catch (const HelperError& e) {
        EXPECT_EQ(e, HelperError("qr_scan_failed", "cannot open the X display :99"));
    }
}

TEST_F(ScreenQRTest, ExcludedAndOwnWindowsArePaintedOverOnTheirMonitor) {
    grabber.windowList = {
        {1, 4242, {10, 10, 20, 20}},         // this process: always hidden
        {2, 777, {1930, 20, 30, 30}},        // excluded, on the right monitor
        {3, 778, {100, 100, 10, 10}},        // not excluded
        {4, std::nullopt, {200, 200, 5, 5}}  // no pid at all
    };
    // A long list of zero and negative pids, ending with the largest value and the one that
    // matters: 777 must still be found behind 5001 others.
    std::vector<int32_t> many;
    for (int32_t i = 0; i < 5000; ++i) many.push_back(-i);
    many.push_back(std::numeric_limits<int32_t>::max());
    many.push_back(777);
    qr.scanScreens(many);
    ASSERT_EQ(detector.seen.size(), 2u);
    const GreyImage& leftImage = detector.seen[0];
    // Windows are given in screen coordinates and the pictures start at their monitor's corner.
    // The window at x = 1930 therefore covers 10 to 39 on the monitor that begins at 1920, so x =
    // 15 is painted and x = 50 is not.
    const GreyImage& rightImage = detector.seen[1];
    auto at = [](const GreyImage& g, int x, int y) { return g.pixels[y * g.width + x]; };
    EXPECT_NE(at(leftImage, 15, 15), 255);
    EXPECT_EQ(at(leftImage, 105, 105), 255);
    EXPECT_EQ(at(leftImage, 202, 202), 255);
    EXPECT_NE(at(rightImage, 15, 25), 255);  // 1945 on the screen
    EXPECT_EQ(at(rightImage, 50, 25), 255);
}

TEST_F(ScreenQRTest, EntirelyBlackPicturesAreAnErrorNotNoCodes) {
    grabber.black = true;
    LogCapture log;
    try {
        qr.scanScreens({});
        ADD_FAILURE() << "black pictures passed as no codes";
    } catch (const HelperError& e) {
        // The code differs from qr_scan_failed, so a caller can tell black pictures from a capture
        // that failed.
        EXPECT_EQ(e.code(), "unsupported");
        EXPECT_NE(e.message().find("entirely black"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(log.lines("screen QR").empty());
    // One black monitor beside a real one is only a dark screen.
    grabber.black = false;
    grabber.grabErrors.clear();
    grabber.monitorList.push_back({"EMPTY", {3840, 0, 10, 10}, false});
    // Makes only the area at x = 3840 black and resets the flag for the other two monitors.
    grabber.onGrab = [&](const PixelRect& area) { grabber.black = area.x == 3840; };
    EXPECT_NO_THROW(qr.scanScreens({}));
}

TEST_F(ScreenQRTest, OnlyTheDrawnPixelsOfTheOverlaysAreLeftOut) {
    // A 100 x 40 overlay window at (100, 100) that draws its left half only.
    OverlayCoverage coverage;
    ImageBuffer buffer{100, 40, std::vector<uint32_t>(4000, 0)};
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x) buffer.pixels[size_t(y) * 100 + size_t(x)] = 0xFF202020;
    // The coverage is stored under window id 50, the id used in the window list below; window 51
    // gets none on purpose.
    coverage.update(50, 100, 40, buffer);
    grabber.windowList = {{50, 4242, {100, 100, 100, 40}}, {51, 4242, {400, 100, 100, 40}}};
    // The fixture's own ScreenQR has no overlays set, so this test builds another on the same
    // fakes.
    ScreenQR withOverlays{{.permissions = permissions,
                           .grabber = grabber,
                           .detector = detector,
                           .ownPid = 4242,
                           .overlays = &coverage}};
    withOverlays.scanScreens({});
    ASSERT_FALSE(detector.seen.empty());
    const GreyImage& image = detector.seen[0];
    auto at = [&](int x, int y) { return image.pixels[size_t(y) * size_t(image.width) + x]; };
    // The window starts at x = 100, so 110 is its column 10, in the drawn half, and 160 is its
    // column 60, in the clear half.
    EXPECT_NE(at(110, 110), 255) << "drawn";
    EXPECT_EQ(at(160, 110), 255) << "transparent: what lies beneath is seen";
    EXPECT_NE(at(410, 110), 255) << "a window of ours the coverage does not know: left out whole";
}

TEST(OverlayCoverage, FollowsTheBufferTheDamageAndTheOpacity) {
    OverlayCoverage coverage;
    // Alpha is the top byte of a pixel. At the starting threshold 0x08 counts as clear and 0x09 as
    // drawn, so the first row gives 0, 0, 1, 1, plus a 0 for the window's fifth column.
    ImageBuffer buffer{4,
                       2,
                       {0x00000000, 0x08000000, 0x09000000, 0xFF000000,  //
                        0x80000000, 0x7F000000, 0x00000000, 0x00000000}};
    // Wider than the buffer: the rest of the window is clear.
    coverage.update(7, 5, 2, buffer);
    auto mask = [&] { return coverage.drawn().at(0).mask; };
    EXPECT_EQ(mask(), (std::vector<uint8_t>{0, 0, 1, 1, 0, 1, 1, 0, 0, 0}));
    // Changing the threshold affects the mask without a new buffer. At opacity 0.5 the 0x09 pixel
    // drops out; 0x7F still counts with true but not with false, and 0x80 counts with both.
    coverage.setMinDrawnAlpha(7, OverlayCoverage::minDrawnAlpha(0.5, true));
    EXPECT_EQ(mask(), (std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 1, 0, 0, 0}));
    coverage.setMinDrawnAlpha(7, OverlayCoverage::minDrawnAlpha(0.5, false));
    EXPECT_EQ(mask(), (std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 0, 0, 0, 0}));
    // At opacity 0 even a pixel with full alpha is not drawn.
    coverage.setMinDrawnAlpha(7, OverlayCoverage::minDrawnAlpha(0, true));
    EXPECT_EQ(mask(), std::vector<uint8_t>(10, 0));
    coverage.setMinDrawnAlpha(7, OverlayCoverage::minDrawnAlpha(1, true));
    // Only the damaged area is taken again.
    buffer.pixels.assign(8, 0xFF000000);
    // The buffer is now opaque everywhere, but only the first two pixels of the second row are
    // read again. They were drawn before, so the mask stays the same; a full read would have set
    // the first two pixels of the top row as well.
    coverage.update(7, 5, 2, buffer, PixelRect{0, 1, 2, 1});
    EXPECT_EQ(mask(), (std::vector<uint8_t>{0, 0, 1, 1, 0, 1, 1, 0, 0, 0}));
    // Another size starts over from the whole buffer.
    coverage.update(7, 4, 2, buffer, PixelRect{0, 0, 1, 1});
    EXPECT_EQ(mask(), std::vector<uint8_t>(8, 1));
    coverage.remove(7);
    EXPECT_TRUE(coverage.drawn().empty());
}

TEST(PaintOver, OnlyTheVisiblePartsOfExcludedWindows) {
    GreyImage image{40, 40, std::vector<uint8_t>(1600, 255)};
    // The list runs from the bottom window to the top one, so a later entry hides the parts of
    // earlier ones that it covers.
    const std::vector<ScreenWindow> windows = {
        {1, 9, {0, 0, 30, 30}},     // excluded, bottom
        {2, 5, {10, 10, 10, 10}},   // another program's window above it
        {3, 9, {35, 35, 100, 100}}  // excluded, running off the picture
    };
    // This area touches none of the windows, so the picture must stay white; the next call relies
    // on that and uses it again.
    ScreenQR::paintOver(image, {200, 200, 40, 40}, windows, {9});
    EXPECT_EQ(image.pixels, std::vector<uint8_t>(1600, 255)) << "area elsewhere on the screen";
    ScreenQR::paintOver(image, {0, 0, 40, 40}, windows, {9});
    auto at = [&](int x, int y) { return image.pixels[y * 40 + x]; };
    EXPECT_NE(at(0, 0), 255);
    EXPECT_NE(at(29, 5), 255);
    EXPECT_EQ(at(15, 15), 255) << "covered by the other window";
    // Lies between the first window, which ends at 29, and the third, which starts at 35.
    EXPECT_EQ(at(32, 32), 255);
    // The third window reaches to 134 on the screen, so painting has to stop at the edge of the
    // picture.
    EXPECT_NE(at(39, 39), 255);
}

}  // namespace
}  // namespace ovra
