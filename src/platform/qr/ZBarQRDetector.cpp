/*
 * Finds QR codes in a grey image with zbar and returns the raw bytes of each with its bounding box
 * as fractions of the image, y upwards. A call builds its own scanner and picture, scans, then
 * copies the results out, so nothing returned points into zbar's memory. Bad input, failed
 * allocation and a failed scan throw; an image without codes gives an empty list.
 */
#include <zbar.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "platform/qr/QRBackend.h"

namespace ovra {

namespace {

struct ScannerFree {
    void operator()(zbar::zbar_image_scanner_t* s) const { zbar::zbar_image_scanner_destroy(s); }
};
struct ImageFree {
    void operator()(zbar::zbar_image_t* i) const { zbar::zbar_image_destroy(i); }
};

class ZBarQRDetector final : public QRDetector {
public:
    std::vector<QRSymbol> detect(const GreyImage& image) override {
        // One byte per pixel is required, as zbar is told the size and would read past a shorter
        // buffer. The cast widens the product before it can overflow an int.
        if (image.width <= 0 || image.height <= 0 ||
            image.pixels.size() != static_cast<size_t>(image.width) * image.height)
            throw std::runtime_error("QR detection: the image has no pixels");
        // A scanner per call: zbar's scanner keeps state and results between images.
        std::unique_ptr<zbar::zbar_image_scanner_t, ScannerFree> scanner(
            zbar::zbar_image_scanner_create());
        std::unique_ptr<zbar::zbar_image_t, ImageFree> picture(zbar::zbar_image_create());
        if (!scanner || !picture) throw std::runtime_error("QR detection: out of memory");
        // Order matters: everything is switched off first, then QR alone is switched on again.
        zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE,
                                            0);
        zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE,
                                            1);
        // Raw bytes: zbar would otherwise guess a character set and turn binary data into text.
        zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY,
                                            1);
        zbar::zbar_image_set_format(picture.get(), zbar_fourcc('Y', '8', '0', '0'));
        zbar::zbar_image_set_size(picture.get(), static_cast<unsigned>(image.width),
                                  static_cast<unsigned>(image.height));
        // zbar only reads the pixels; the image is released before `image` can go.
        zbar::zbar_image_set_data(picture.get(), image.pixels.data(), image.pixels.size(), nullptr);
        if (zbar::zbar_scan_image(scanner.get(), picture.get()) < 0)
            throw std::runtime_error("QR detection failed");

        std::vector<QRSymbol> found;
        const double w = image.width;
        const double h = image.height;
        for (auto* s = zbar::zbar_image_first_symbol(picture.get()); s;
             s = zbar::zbar_symbol_next(s)) {
            if (zbar::zbar_symbol_get_type(s) != zbar::ZBAR_QRCODE) continue;
            QRSymbol symbol;
            // Copied by length, so zero bytes inside binary data survive.
            symbol.data.assign(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s));
            const unsigned points = zbar::zbar_symbol_get_loc_size(s);
            // Without corner points there is no box to report, so the symbol is dropped.
            if (points == 0) continue;
            // The extremes start reversed so that the first point replaces them. The far edge
            // counts the whole last pixel: columns 10 to 19 of 100 give 0.1 to 0.2, and rows 0 to
            // 9 of 100 give 0.9 to 1.0 after the flip.
            int left = std::numeric_limits<int>::max(), right = std::numeric_limits<int>::min();
            int top = left, bottom = right;
            for (unsigned i = 0; i < points; ++i) {
                const int x = zbar::zbar_symbol_get_loc_x(s, i);
                const int y = zbar::zbar_symbol_get_loc_y(s, i);
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
            // The corner points are pixel positions; the box is flipped to y upwards.
            symbol.box = {std::clamp(left / w, 0.0, 1.0),
                          std::clamp(1 - (bottom + 1) / h, 0.0, 1.0),
                          std::clamp((right + 1) / w, 0.0, 1.0), std::clamp(1 - top / h, 0.0, 1.0)};
            found.push_back(std::move(symbol));
        }
        return found;
    }
};

}  // namespace

std::unique_ptr<QRDetector> makeZBarQRDetector() {
    return std::make_unique<ZBarQRDetector>();
}

}  // namespace ovra
