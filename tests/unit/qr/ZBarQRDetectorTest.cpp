/*
 * Draws codes made by the qrencode program into white pictures and reads them back with the real
 * ZBar detector, first directly and then through ScreenQR. qrencode has to be installed, or
 * qrModules throws. The detector returns payload bytes untouched together with normalized boxes;
 * leaving out binary payloads and sorting by position happen later, in ScreenQR.decode.
 */
#include <gtest/gtest.h>

#include "fakes/FakePermissions.h"
#include "fakes/FakeScreenGrabber.h"
#include "helper/qr/ScreenQR.h"
#include "platform/qr/QRBackend.h"
#include "unit/qr/QRImages.h"

namespace ovra {
namespace {

TEST(ZBarQRDetector, FindsCodesWithTheirBoxesFlippedToYUp) {
    auto detector = makeZBarQRDetector();
    GreyImage image = whiteImage(400, 300);
    drawCode(image, qrModules("top-left"), 20, 10, 4);
    drawCode(image, qrModules("bottom-right"), 300, 200, 4);
    auto symbols = detector->detect(image);
    ASSERT_EQ(symbols.size(), 2u);
    // The test does not depend on the order in which the detector reports the codes.
    if (symbols[0].data != "top-left") std::swap(symbols[0], symbols[1]);
    EXPECT_EQ(symbols[0].data, "top-left");
    EXPECT_EQ(symbols[1].data, "bottom-right");
    // 21 modules of 4 pixels from (20, 10): x 20..104 of 400, y 10..94 of 300.
    const NormalizedBox& a = symbols[0].box;
    EXPECT_NEAR(a.minX, 20 / 400.0, 0.01);
    EXPECT_NEAR(a.maxX, 104 / 400.0, 0.01);
    // Pixel rows count downwards and box heights upwards, so the top edge at row 10 becomes 1 -
    // 10/300, about 0.967, and the bottom edge at row 94 about 0.687.
    EXPECT_NEAR(a.maxY, 1 - 10 / 300.0, 0.01);
    EXPECT_NEAR(a.minY, 1 - 94 / 300.0, 0.01);
    EXPECT_LT(symbols[1].box.maxY, a.minY);
}

TEST(ZBarQRDetector, GivesBinaryPayloadsAsTheirBytes) {
    auto detector = makeZBarQRDetector();
    // The length of 7 carries the string past its zero byte.
    const std::string bytes("\xff\xfe\x00\x81\x80zz", 7);
    GreyImage image = whiteImage(200, 200);
    drawCode(image, qrModules(bytes), 40, 40, 4);
    const auto symbols = detector->detect(image);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].data, bytes);
}

TEST(ZBarQRDetector, EmptyAndBlankPicturesGiveNothingOrAnError) {
    auto detector = makeZBarQRDetector();
    EXPECT_TRUE(detector->detect(whiteImage(1, 1)).empty());
    EXPECT_THROW(detector->detect(GreyImage{0, 0, {}}), std::runtime_error);
    // Five pixels for a 10 x 10 picture must be refused, since reading 100 would run past the
    // vector.
    EXPECT_THROW(detector->detect(GreyImage{10, 10, std::vector<uint8_t>(5)}), std::runtime_error);
}

// The real detector behind ScreenQR.decode: reading order across a picture, binary skipped,
// UTF-8 kept as written.
TEST(ZBarQRDetector, DecodeGivesTextsInReadingOrder) {
    auto detector = makeZBarQRDetector();
    FakePermissions permissions;
    FakeScreenGrabber grabber;
    ScreenQR qr({.permissions = permissions, .grabber = grabber, .detector = *detector});
    GreyImage image = whiteImage(640, 360);
    drawCode(image, qrModules("row1-right"), 400, 20, 4);
    drawCode(image, qrModules("row1-left"), 40, 24, 4);  // 4 px lower: same row
    // These two bytes are not valid UTF-8, so the code is detected but gives no text.
    drawCode(image, qrModules(std::string("\xc0\x80", 2)), 200, 150, 4);
    drawCode(image, qrModules("\xe4\xbd\xa0\xe5\xa5\xbd"), 40, 240, 4);
    EXPECT_EQ(qr.decode(image),
              (std::vector<std::string>{"row1-left", "row1-right", "\xe4\xbd\xa0\xe5\xa5\xbd"}));
}

}  // namespace
}  // namespace ovra
