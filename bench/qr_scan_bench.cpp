// Screen scan timings on the display named by DISPLAY, which must show the QR codes the script
// put there (bench/qr_scan_bench.sh): the full scan against its two parts measured in the same
// run, the pictures of every monitor alone and zbar alone on those same pictures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "helper/qr/ScreenQR.h"
#include "platform/linux/LinuxPermissions.h"
#include "platform/qr/QRBackend.h"
#include "platform/x11/X11ScreenGrab.h"

using namespace ovra;

namespace {

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double timeMs(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const size_t codes = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 3;
    LinuxPermissions permissions;
    auto grabber = makeX11ScreenGrabber();
    auto detector = makeZBarQRDetector();
    ScreenQR qr({.permissions = permissions,
                 .grabber = *grabber,
                 .detector = *detector,
                 .ownPid = static_cast<int32_t>(getpid())});

    const auto found = qr.scanScreens({});
    if (found.size() != codes) {
        std::fprintf(stderr, "expected %zu codes on the screens, found %zu\n", codes, found.size());
        return 1;
    }

    std::vector<GreyImage> pictures;
    auto captureAll = [&] {
        auto session = grabber->open();
        pictures.clear();
        for (const auto& screen : ScreenSpace::arrange(session->monitors(), 1))
            pictures.push_back(session->grab(screen.pixels));
    };
    captureAll();
    size_t detected = 0;
    // Interleaved, so that a busy machine weighs on the three alike.
    std::vector<double> scans, captures, zbars;
    for (int i = 0; i < runs; ++i) {
        scans.push_back(timeMs([&] { qr.scanScreens({}); }));
        captures.push_back(timeMs(captureAll));
        zbars.push_back(timeMs([&] {
            detected = 0;
            for (const auto& p : pictures) detected += detector->detect(p).size();
        }));
    }
    const double scan = median(scans), capture = median(captures), zbar = median(zbars);
    std::printf(
        "screen scan of %zu monitor(s) with %zu codes, median of %d runs:\n"
        "  full scan        %7.1f ms  (target < 150 ms)\n"
        "  captures alone   %7.1f ms  (%.0f%% of the scan)\n"
        "  zbar alone       %7.1f ms  (%.0f%% of the scan, %zu codes)\n"
        "  scan / (captures + zbar) = %.2f\n",
        pictures.size(), codes, runs, scan, capture, 100 * capture / scan, zbar, 100 * zbar / scan,
        detected, scan / (capture + zbar));
    return scan < 150 ? 0 : 1;
}
