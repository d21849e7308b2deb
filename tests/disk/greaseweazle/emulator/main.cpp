// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// gw_emulator SETUP-FILE: see emulator.h.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "disk/geometry.h"
#include "disk/greaseweazle/emulator/device.h"
#include "disk/greaseweazle/emulator/emulator.h"
#include "disk/greaseweazle/emulator/port.h"

namespace {

// The file is opened as binary so that image bytes arrive unchanged. An empty file counts as read
// and gives an empty string; each caller judges the contents.
bool ReadWholeFile(const std::string& strPath, std::string* pstrText) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) {
        return false;
    }
    pstrText->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Every sector filled with its name, "T07 H1 S03 " repeated.
std::vector<uint8_t> NamePattern() {
    std::vector<uint8_t> image(disk::SAM_IMAGE_BYTES);
    for (int nTrack = 0; nTrack < disk::SAM_TRACKS; ++nTrack) {
        for (int nHead = 0; nHead < disk::SAM_HEADS; ++nHead) {
            for (int nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
                char strName[16];
                snprintf(strName, sizeof strName, "T%02d H%d S%02d ", nTrack, nHead, nSector);
                unsigned nOffset = disk::SectorOffset(nTrack, nHead, nSector);
                for (int i = 0; i < disk::SAM_SECTOR_BYTES; ++i) {
                    // The name is 11 characters without its terminator. A sector's 512 bytes hold
                    // 46 whole names and then the first 6 characters, such as "T07 H1".
                    image[nOffset + i] = static_cast<uint8_t>(strName[i % 11]);
                }
            }
        }
    }
    return image;
}

int Fail(const std::string& strWhat) {
    fprintf(stderr, "gw_emulator: %s\n", strWhat.c_str());
    return 2;
}

} // namespace

// The set-up, image and log are all checked before the pseudo-terminal opens, so a mistake in them
// ends with status 2 and no path printed.
int main(int argc, char** argv) {
    if (argc != 2) {
        return Fail("usage: gw_emulator SETUP-FILE");
    }
    std::string strText, strError;
    gwemu::Config config;
    if (!ReadWholeFile(argv[1], &strText)) {
        return Fail(std::string("cannot read ") + argv[1]);
    }
    if (!gwemu::ParseSetup(strText, &config, &strError)) {
        return Fail(std::string(argv[1]) + ": " + strError);
    }
    std::vector<uint8_t> image = NamePattern();
    if (!config.strImagePath.empty()) {
        std::string strImage;
        // The size must match exactly, because the medium cuts each track side out of the image by
        // offset without checking its length.
        if (!ReadWholeFile(config.strImagePath, &strImage) ||
            strImage.size() != disk::SAM_IMAGE_BYTES) {
            return Fail(config.strImagePath + ": expected a raw image of 819,200 bytes");
        }
        image.assign(strImage.begin(), strImage.end());
    }
    // Stays null when the set-up names no log.
    FILE* pLog = nullptr;
    if (!config.strLogPath.empty() && (pLog = fopen(config.strLogPath.c_str(), "w")) == nullptr) {
        return Fail("cannot write " + config.strLogPath);
    }
    gwemu::Port port;
    std::string strReason;
    if (!port.Open(&strReason)) {
        return Fail(strReason);
    }
    gwemu::Device device(config, std::move(image), pLog, config.strResultPath);
    printf("%s\n", port.SlavePath().c_str());
    // Standard output into a pipe is buffered in full, so without the flush a host waiting for the
    // path would not get it while Serve runs.
    fflush(stdout);
    device.Serve(&port);
    // The device was handed this handle, so it is closed only once Serve has returned.
    if (pLog != nullptr) {
        fclose(pLog);
    }
    return 0;
}
