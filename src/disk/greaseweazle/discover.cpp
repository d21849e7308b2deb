// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/greaseweazle/discover.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "disk/disk.h"

namespace gw {

namespace {

// The USB ids a Greaseweazle answers with.
constexpr const char* VENDOR = "1209";
// Must stay in lower case, hex letters included: it is compared with an id that has gone through
// Lower.
constexpr const char* PRODUCT = "4d69";
// An older id that other devices share too: only with a product string that
// names a Greaseweazle or a compatible one.
constexpr const char* SHARED_TEST_PRODUCT = "0001";
// Lower case for the same reason; each is looked for anywhere in the product string, so
// "Greaseweazle F7" matches the first.
constexpr const char* NAMES_ON_SHARED_ID[] = {"greaseweazle", "gw-compat"};

// The first line of a sysfs attribute, without the blanks around it; empty
// when it cannot be read.
std::string Attribute(const std::string& strPath) {
    // No check on the open is needed: a stream that failed to open makes getline give nothing, and
    // both erases do nothing on an empty string.
    std::ifstream in(strPath);
    std::string strLine;
    std::getline(in, strLine);
    // The parameter is unsigned char because isspace is undefined for negative values, which a
    // plain char above 127 may be.
    auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    strLine.erase(strLine.begin(), std::find_if(strLine.begin(), strLine.end(), notBlank));
    // base() of the reverse iterator points just past the last non-blank, so only the tail goes:
    // "ab  " is cut from index 2.
    strLine.erase(std::find_if(strLine.rbegin(), strLine.rend(), notBlank).base(), strLine.end());
    return strLine;
}

std::string Lower(std::string str) {
    std::transform(str.begin(), str.end(), str.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return str;
}

// An attribute that could not be read is empty and matches no id, so a tty without USB ids above
// it is turned down at the vendor test.
bool IsGreaseweazle(const Found& found) {
    if (Lower(found.strVendor) != VENDOR) {
        return false;
    }
    std::string strProduct = Lower(found.strProduct);
    if (strProduct == PRODUCT) {
        return true;
    }
    if (strProduct != SHARED_TEST_PRODUCT) {
        return false;
    }
    std::string strName = Lower(found.strName);
    return std::any_of(std::begin(NAMES_ON_SHARED_ID), std::end(NAMES_ON_SHARED_ID),
                       [&](const char* p) { return strName.find(p) != std::string::npos; });
}

// Gives for instance "/dev/ttyACM0 (Greaseweazle, serial 12)"; without a name the brackets hold
// the serial alone, and with neither there are no brackets.
std::string Describe(const Found& found) {
    std::string str = found.strDevPath;
    std::string strAbout = found.strName;
    if (!found.strSerial.empty()) {
        strAbout += (strAbout.empty() ? "" : ", ") + std::string("serial ") + found.strSerial;
    }
    return strAbout.empty() ? str : str + " (" + strAbout + ")";
}

} // namespace

std::vector<Found> FindDevices(const std::string& strSysRoot, const std::string& strDevRoot) {
    namespace fs = std::filesystem;
    std::vector<Found> found;
    std::error_code error;
    // The error_code overloads keep this from throwing: a missing or unreadable directory sets
    // error, the loop does not run and the list comes back empty.
    fs::directory_iterator it(fs::path(strSysRoot) / "class" / "tty", error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string strTty = it->path().filename().string();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (strTty.rfind("ttyACM", 0) != 0) {
            continue;
        }
        // device/ is the USB interface; the USB device with its ids is its
        // parent. The kernel resolves ".." after the link, as sysfs needs.
        std::string strUsb = it->path().string() + "/device/../";
        Found one;
        one.strTty = strTty;
        one.strDevPath = strDevRoot + "/" + strTty;
        one.strVendor = Attribute(strUsb + "idVendor");
        one.strProduct = Attribute(strUsb + "idProduct");
        one.strName = Attribute(strUsb + "product");
        one.strSerial = Attribute(strUsb + "serial");
        if (!IsGreaseweazle(one)) {
            continue;
        }
        // Only permissions are tested, without opening the tty, so 0 does not promise that a later
        // open succeeds: another program may hold it. A device that fails the test stays in the
        // list, so that ChooseDevice can say why it cannot be used.
        one.nAccessError = access(one.strDevPath.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
        found.push_back(std::move(one));
    }
    // The names share the prefix "ttyACM", so a shorter one has the smaller number, and names of
    // equal length compare digit by digit.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        // ttyACM2 before ttyACM10
        if (a.strTty.size() != b.strTty.size()) {
            return a.strTty.size() < b.strTty.size();
        }
        return a.strTty < b.strTty;
    });
    return found;
}

// Writes *pstrPath only on success and *pstrReason only on failure; the other is left as it was.
bool ChooseDevice(const std::vector<Found>& found, std::string* pstrPath, std::string* pstrReason,
                  unsigned nDrive) {
    std::string strVariable = disk::DriveVariable(nDrive);
    if (found.empty()) {
        *pstrReason = "No Greaseweazle is plugged in (none of the USB serial devices says it is "
                      "one). Plug it in, or name its tty with " +
                      strVariable + "=/dev/ttyACMn.";
        return false;
    }
    // Counted before access is looked at: with two devices the user is asked to choose even if
    // only one of them may be opened.
    if (found.size() > 1) {
        std::string strList;
        for (const Found& one : found) {
            strList += (strList.empty() ? "" : ", ") + Describe(one);
        }
        *pstrReason = "More than one Greaseweazle is plugged in: " + strList +
                      ". Choose one with " + strVariable + "=/dev/ttyACMn (for instance " +
                      strVariable + "=" + found.front().strDevPath + "), or unplug the others.";
        return false;
    }
    if (found.front().nAccessError != 0) {
        *pstrReason = OpenFailureMessage(found.front().strDevPath, found.front().nAccessError);
        return false;
    }
    *pstrPath = found.front().strDevPath;
    return true;
}

// Takes an errno from access() as well as from an open or a terminal call; ENOTTY, for one, is
// what a terminal call gives on a file that is no tty.
std::string OpenFailureMessage(const std::string& strPath, int nError) {
    switch (nError) {
    case EACCES:
    case EPERM:
        return "No permission to open " + strPath +
               ": the USB serial devices belong to the group dialout. Add yourself to it with "
               "\"sudo adduser $USER dialout\", then log out and in again.";
    case EBUSY:
        return strPath + " is in use by another program (a flux tool, or ModemManager probing "
                         "it). Close that program and try again.";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return strPath + " is not there: is the Greaseweazle plugged in?";
    case ENOTTY:
        return strPath + " is not a serial device: name the Greaseweazle's tty (/dev/ttyACMn).";
    default:
        return "Cannot open " + strPath + ": " + std::strerror(nError) + ".";
    }
}

} // namespace gw
