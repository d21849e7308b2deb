// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Finding the Greaseweazles plugged in: the USB serial ttys whose USB device
// says it is one, read from sysfs.
#pragma once

#include <string>
#include <vector>

namespace gw {

// One device found.
struct Found {
    std::string strTty;     // "ttyACM0"
    std::string strDevPath; // "/dev/ttyACM0"
    std::string strVendor;  // idVendor, "1209"
    std::string strProduct; // idProduct, "4d69"
    std::string strName;    // the product string ("Greaseweazle"), may be empty
    std::string strSerial;  // may be empty
    int nAccessError = 0;   // errno of access(read, write) on the /dev path; 0: allowed
};

// The ttyACM* under strSysRoot/class/tty whose USB device (device/../) has
// the id 1209:4d69, or the shared test id 1209:0001 with a product string
// that names a Greaseweazle or "gw-compat"; sorted by tty name. The /dev
// path is strDevRoot + "/" + the tty's name.
std::vector<Found> FindDevices(const std::string& strSysRoot = "/sys",
                               const std::string& strDevRoot = "/dev");

// The one device to use. Returns true with its /dev path in *pstrPath;
// otherwise false with a message for the user in *pstrReason: none found
// (plug it in; name it with TOLVEX_DRIVE_<letter>), more than one (each
// named, and how to choose one with TOLVEX_DRIVE_A=/dev/ttyACMn), the one
// found cannot be opened (OpenFailureMessage). The messages name drive
// nDrive's variable (TOLVEX_DRIVE_B for B:).
bool ChooseDevice(const std::vector<Found>& found, std::string* pstrPath, std::string* pstrReason,
                  unsigned nDrive = 0);

// The message for a tty that cannot be opened with errno nError: EACCES
// names the group dialout and the command that adds the user to it; EBUSY
// says another program has the device; others give strerror.
std::string OpenFailureMessage(const std::string& strPath, int nError);

} // namespace gw
