#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/QRDetector.h"
#include "platform/ScreenGrabber.h"

namespace ovra {

// A screen whose monitors, windows and pictures a test sets. A picture is a flat image of the
// monitor's size whose first pixel is the monitor's index, so the fake detector can tell the
// monitors apart; windows painted over a picture show up in its pixels.
class FakeScreenGrabber final : public ScreenGrabber {
public:
    std::vector<MonitorPixels> monitorList;
    std::vector<ScreenWindow> windowList;
    // Thrown by open(), windows() or grab() of the monitor with this index, when set.
    std::optional<ScreenCaptureError> openError;
    std::optional<ScreenCaptureError> windowsError;
    std::map<size_t, ScreenCaptureError> grabErrors;
    // Pictures come back entirely black, as a display server that hides the screens gives them.
    bool black = false;
    // Called inside every grab, e.g. to hold a scan.
    std::function<void(const PixelRect&)> onGrab;

    std::atomic<int> opened{0};
    std::mutex mutex;
    std::vector<PixelRect> grabbed;  // guarded by mutex

    std::unique_ptr<ScreenGrabSession> open() override {
        ++opened;
        if (openError) throw *openError;
        return std::make_unique<Session>(*this);
    }

private:
    class Session final : public ScreenGrabSession {
    public:
        explicit Session(FakeScreenGrabber& owner) : owner_(owner) {}
        std::vector<MonitorPixels> monitors() override { return owner_.monitorList; }
        std::vector<ScreenWindow> windows() override {
            if (owner_.windowsError) throw *owner_.windowsError;
            return owner_.windowList;
        }
        GreyImage grab(const PixelRect& area) override {
            size_t index = 0;
            while (index < owner_.monitorList.size() && owner_.monitorList[index].rect != area)
                ++index;
            {
                std::lock_guard guard(owner_.mutex);
                owner_.grabbed.push_back(area);
            }
            if (owner_.onGrab) owner_.onGrab(area);
            if (auto it = owner_.grabErrors.find(index); it != owner_.grabErrors.end())
                throw it->second;
            GreyImage image{
                area.width, area.height,
                std::vector<uint8_t>(static_cast<size_t>(area.width) * area.height, 255)};
            image.pixels[0] = static_cast<uint8_t>(index);
            if (owner_.black) std::fill(image.pixels.begin(), image.pixels.end(), 0);
            return image;
        }

    private:
        FakeScreenGrabber& owner_;
    };
};

// Gives, for a picture whose first pixel is monitor index i, the symbols set for monitor i.
class FakeQRDetector final : public QRDetector {
public:
    std::map<size_t, std::vector<QRSymbol>> symbols;
    std::map<size_t, std::string> failures;
    std::mutex mutex;
    std::vector<GreyImage> seen;  // guarded by mutex

    std::vector<QRSymbol> detect(const GreyImage& image) override {
        const size_t index = image.pixels.empty() ? 0 : image.pixels[0];
        {
            std::lock_guard guard(mutex);
            seen.push_back(image);
        }
        if (auto it = failures.find(index); it != failures.end())
            throw std::runtime_error(it->second);
        auto it = symbols.find(index);
        return it == symbols.end() ? std::vector<QRSymbol>{} : it->second;
    }
};

}  // namespace ovra
