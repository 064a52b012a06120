/*
 * Photographs each monitor, blanks the excluded processes' windows and reads the QR codes left in
 * the picture. scanScreens drives it: one capture session gives the monitor list, the window stack
 * and the pictures, and each picture passes through paintOver before decode. The texts of all
 * monitors are gathered in monitor order and normalized together at the end. Errors from the
 * session or a grab leave through classify, which turns them into a HelperError. The services in
 * the environment are borrowed and must outlive the object.
 */
#include "helper/qr/ScreenQR.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/JSONLine.h"
#include "core/ScreenQRPayloads.h"
#include "platform/Permissions.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

// In normalized units, with y growing upwards: tops at 0.90 and 0.885 share a row and sort by
// minX, while of 0.90 and 0.87 the first simply comes first.
constexpr double kRowTolerance = 0.02;
// One flat value, so a fully painted area keeps no light and dark pattern to detect.
constexpr uint8_t kPaint = 128;

// With tops at 0.90, 0.885 and 0.87 each neighbouring pair shares a row but the outer pair does
// not, so this cannot serve as the ordering of std::sort.
bool before(const NormalizedBox& a, const NormalizedBox& b) {
    if (std::fabs(a.maxY - b.maxY) > kRowTolerance) return a.maxY > b.maxY;
    return a.minX < b.minX;
}

// Edges are summed in 64 bits so that x + width cannot overflow. Far edges are exclusive:
// rectangles that only touch share nothing.
std::optional<PixelRect> intersection(const PixelRect& a, const PixelRect& b) {
    const int64_t left = std::max<int64_t>(a.x, b.x);
    const int64_t top = std::max<int64_t>(a.y, b.y);
    const int64_t right = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
    const int64_t bottom = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return PixelRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                     static_cast<int>(bottom - top)};
}

// The parts of `from` outside `cut`: at most four rectangles.
void subtract(const PixelRect& from, const PixelRect& cut, std::vector<PixelRect>& out) {
    const auto common = intersection(from, cut);
    if (!common) {
        out.push_back(from);
        return;
    }
    const int right = from.x + from.width;
    const int bottom = from.y + from.height;
    const int cutRight = common->x + common->width;
    const int cutBottom = common->y + common->height;
    // The strips above and below take the full width, those at the sides only the height of the
    // cut, so no pieces overlap. Cutting {20,30,40,50} from {0,0,100,100} leaves {0,0,100,30},
    // {0,80,100,20}, {0,30,20,50} and {60,30,40,50}. A cut that covers everything adds nothing.
    if (common->y > from.y) out.push_back({from.x, from.y, from.width, common->y - from.y});
    if (cutBottom < bottom) out.push_back({from.x, cutBottom, from.width, bottom - cutBottom});
    if (common->x > from.x) out.push_back({from.x, common->y, common->x - from.x, common->height});
    if (cutRight < right) out.push_back({cutRight, common->y, right - cutRight, common->height});
}

}  // namespace

ScreenQR::ScreenQR(Environment environment) : env_(environment) {}

std::vector<size_t> ScreenQR::readingOrder(const std::vector<NormalizedBox>& boxes) {
    // An insertion sort: stable, and well defined although the row rule is not transitive,
    // where a library sort would be free to misbehave.
    std::vector<size_t> order;
    order.reserve(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        // Steps back only past boxes that must follow the new one. Equal boxes compare false both
        // ways, so the later one stays behind.
        size_t at = order.size();
        while (at > 0 && before(boxes[i], boxes[order[at - 1]])) --at;
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), i);
    }
    return order;
}

void ScreenQR::paintOver(GreyImage& image, const PixelRect& area,
                         const std::vector<ScreenWindow>& windows,
                         const std::vector<int32_t>& sortedPids,
                         const std::vector<OverlayCoverage::Drawn>& drawn) {
    for (size_t i = 0; i < windows.size(); ++i) {
        const ScreenWindow& window = windows[i];
        // The binary search needs the pids in ascending order. A window without a known pid is
        // never painted.
        if (!window.pid || !std::binary_search(sortedPids.begin(), sortedPids.end(), *window.pid))
            continue;
        const auto shown = intersection(window.frame, area);
        if (!shown) continue;
        // A window caught while it changes size is left out whole.
        const auto known = std::find_if(drawn.begin(), drawn.end(), [&](const auto& d) {
            // The mask is indexed by window pixels below, so another size would read wrong rows or
            // run past its end.
            return d.window == window.id && d.width == window.frame.width &&
                   d.height == window.frame.height;
        });
        const OverlayCoverage::Drawn* mask = known == drawn.end() ? nullptr : &*known;
        // Only what is not covered by a window above it: the rest shows another program.
        std::vector<PixelRect> visible{*shown};
        // Later entries lie higher in the stack. Each one hides its whole frame, whichever process
        // owns it.
        for (size_t j = i + 1; j < windows.size() && !visible.empty(); ++j) {
            std::vector<PixelRect> next;
            for (const auto& piece : visible) subtract(piece, windows[j].frame, next);
            visible = std::move(next);
        }
        for (const auto& piece : visible) {
            // From screen to image coordinates, clipped to the real picture in case it is smaller
            // than the area asked for. On a monitor starting at x 1920, a piece at 2000 lands in
            // column 80.
            const auto inImage =
                intersection({piece.x - area.x, piece.y - area.y, piece.width, piece.height},
                             {0, 0, image.width, image.height});
            if (!inImage) continue;
            for (int y = inImage->y; y < inImage->y + inImage->height; ++y) {
                uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * image.width;
                if (!mask) {
                    std::fill_n(row + inImage->x, inImage->width, kPaint);
                    continue;
                }
                // From image to window pixels.
                const int dx = area.x - window.frame.x;
                // Adding the monitor's origin and taking off the window's gives the mask position.
                // With the monitor at x 1920 and the window at 2000, dx is -80 and image column 80
                // reads mask column 0.
                const uint8_t* drawnRow =
                    mask->mask.data() + static_cast<size_t>(y + area.y - window.frame.y) *
                                            static_cast<size_t>(mask->width);
                for (int x = inImage->x; x < inImage->x + inImage->width; ++x)
                    if (drawnRow[x + dx]) row[x] = kPaint;
            }
        }
    }
}

std::vector<std::string> ScreenQR::decode(const GreyImage& image) {
    std::vector<QRSymbol> symbols = env_.detector.detect(image);
    std::vector<NormalizedBox> boxes;
    boxes.reserve(symbols.size());
    for (const auto& s : symbols) boxes.push_back(s.box);
    std::vector<std::string> texts;
    // The boxes were collected in symbol order, so an index into one fits the other. Each index
    // comes up once, which lets the text be moved out.
    for (size_t i : readingOrder(boxes)) {
        // Binary content has no text to give.
        if (!JSONLine::isValidUTF8(symbols[i].data)) continue;
        texts.push_back(std::move(symbols[i].data));
    }
    return texts;
}

HelperError ScreenQR::classify(const std::exception& error) {
    if (const auto* e = dynamic_cast<const HelperError*>(&error)) return *e;
    if (const auto* e = dynamic_cast<const ScreenCaptureError*>(&error); e && e->userDeclined())
        return HelperError("screen_recording_permission", e->what());
    // The access is checked again here, since it may have been withdrawn after the scan began.
    // Only while it still holds is the failure reported as one of the scan itself.
    if (env_.permissions.screenCapturePreflight())
        return HelperError("qr_scan_failed", error.what());
    return HelperError("screen_recording_permission", error.what());
}

std::vector<std::string> ScreenQR::scanScreens(const std::vector<int32_t>& excludePids) {
    if (!env_.permissions.screenCapturePreflight()) {
        env_.permissions.requestScreenCapture();  // asks; the answer is not awaited
        throw HelperError("screen_recording_permission", "Screen Recording access is not granted");
    }
    std::unique_ptr<ScreenGrabSession> session;
    std::vector<ScreenInfo> monitors;
    std::vector<ScreenWindow> windows;
    try {
        session = env_.grabber.open();
        // Primary first, as the overlays see the screens.
        monitors = ScreenSpace::arrange(session->monitors(), 1);
        windows = session->windows();
    } catch (const std::exception& e) {
        throw classify(e);
    }

    std::vector<int32_t> pids(excludePids);
    // Our own windows count as excluded even when the caller does not list them. Sorting
    // afterwards is what paintOver relies on.
    pids.push_back(env_.ownPid);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

    const auto drawn =
        env_.overlays ? env_.overlays->drawn() : std::vector<OverlayCoverage::Drawn>{};
    std::vector<std::string> found;
    bool allBlack = true;
    for (const ScreenInfo& monitor : monitors) {
        PixelRect area = monitor.pixels;
        // A monitor reported with no size is still grabbed as at least one pixel.
        area.width = std::max(area.width, 1);
        area.height = std::max(area.height, 1);
        GreyImage image;
        try {
            image = session->grab(area);
        } catch (const std::exception& e) {
            // A failed grab ends the whole scan and drops the texts found so far, unlike a failed
            // decode below.
            throw classify(e);
        }
        // Must come before paintOver, whose grey is not zero and would make a black picture look
        // like a real one. One non-zero pixel on any monitor settles it for the whole scan.
        allBlack = allBlack && std::all_of(image.pixels.begin(), image.pixels.end(),
                                           [](uint8_t v) { return v == 0; });
        paintOver(image, area, windows, pids, drawn);
        try {
            for (auto& text : decode(image)) found.push_back(std::move(text));
        } catch (const std::exception& e) {
            // A picture the detector cannot read adds nothing; the other monitors still count.
        }
    }
    // What a display server that hides the screens from this program gives (XWayland does):
    // saying "no codes" would be a lie.
    if (!monitors.empty() && allBlack)
        throw HelperError("unsupported",
                          "the screen pictures came back entirely black: the display server does "
                          "not let this program see the screens");
    std::vector<std::string> payloads = ScreenQRPayloads::normalize(found);
    // Only counts are logged, not the texts of the codes.
    Log::info("screen QR: " + std::to_string(monitors.size()) + " display(s), " +
              std::to_string(payloads.size()) + " code(s)");
    return payloads;
}

}  // namespace ovra
