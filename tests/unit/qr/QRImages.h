#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ScreenGrabber.h"

namespace ovra {

// The modules of a QR code made by qrencode from the bytes as they are (byte mode): one string
// per row, '#' for a dark module.
inline std::vector<std::string> qrModules(const std::string& bytes) {
    char path[] = "/tmp/ovra-qr-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string command = std::string("qrencode -8 -m 0 -t ASCII -o - -r ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::string> rows;
    std::string line;
    for (int c; pipe && (c = std::fgetc(pipe)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        std::string row;
        for (size_t i = 0; i < line.size(); i += 2) row += line[i];  // two characters a module
        rows.push_back(row);
        line.clear();
    }
    if (pipe) pclose(pipe);
    unlink(path);
    if (rows.empty()) throw std::runtime_error("qrencode gave nothing");
    return rows;
}

// A white picture.
inline GreyImage whiteImage(int width, int height) {
    return {width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 255)};
}

// Draws the code with its top-left module at (x, y), `scale` pixels a module.
inline void drawCode(GreyImage& image, const std::vector<std::string>& rows, int x, int y,
                     int scale) {
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c) {
            if (rows[r][c] != '#') continue;
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx) {
                    const int px = x + static_cast<int>(c) * scale + dx;
                    const int py = y + static_cast<int>(r) * scale + dy;
                    if (px >= 0 && py >= 0 && px < image.width && py < image.height)
                        image.pixels[static_cast<size_t>(py) * image.width + px] = 0;
                }
        }
}

}  // namespace ovra
