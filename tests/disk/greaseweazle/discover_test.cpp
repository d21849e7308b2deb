// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Finding the Greaseweazles in a fake sysfs tree laid out as the kernel's:
// /sys/class/tty/ttyACMn links to the tty under its USB interface, whose
// "device" links back to the interface, whose parent holds the USB ids.
#include "disk/greaseweazle/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "harness/files.h"

namespace {

namespace fs = std::filesystem;

// One USB serial device of the fake tree. The strings become the contents of its sysfs files; an
// initializer that leaves out strName or strSerial gives a device with no such file at all, not an
// empty one.
struct FakeTty {
    const char* strTty;
    const char* strVendor;
    const char* strProduct;
    const char* strName = "";
    const char* strSerial = "";
    bool bNode = true; // a node under /dev
};

// Builds sys/ and dev/ in the directory.
void MakeTree(const harness::TempDir& dir, const std::vector<FakeTty>& ttys) {
    // Made even for an empty list, and before the loop, since the symlinks and the nodes are
    // created inside these two directories.
    fs::create_directories(dir / "sys/class/tty");
    fs::create_directories(dir / "dev");
    // Counts in list order, so each tty gets a USB device directory of its own (1-1, 1-2, ...) and
    // the ids of one never overwrite those of another.
    int nPort = 1;
    for (const FakeTty& tty : ttys) {
        std::string strUsb = dir / ("sys/devices/pci0000:00/usb1/1-" + std::to_string(nPort++));
        // The interface directory repeats the device's name: for the first tty it is
        // usb1/1-1/1-1:1.0, and the tty sits in 1-1:1.0/tty/ttyACM0.
        std::string strInterface = strUsb + "/" + fs::path(strUsb).filename().string() + ":1.0";
        std::string strTtyDir = strInterface + "/tty/" + tty.strTty;
        fs::create_directories(strTtyDir);
        // Ends in a newline as a sysfs attribute does; the ids are later expected as "1209" and
        // "4d69", so the reader has to strip it.
        harness::WriteFile(strUsb + "/idVendor", std::string(tty.strVendor) + "\n");
        harness::WriteFile(strUsb + "/idProduct", std::string(tty.strProduct) + "\n");
        if (*tty.strName) {
            harness::WriteFile(strUsb + "/product", std::string(tty.strName) + "\n");
        }
        if (*tty.strSerial) {
            harness::WriteFile(strUsb + "/serial", std::string(tty.strSerial) + "\n");
        }
        // A relative target is resolved from the directory that holds the link. From
        // 1-1/1-1:1.0/tty/ttyACM0, three steps up lead to 1-1, and the name then leads down again
        // to 1-1:1.0.
        fs::create_directory_symlink("../../../" + fs::path(strInterface).filename().string(),
                                     strTtyDir + "/device");
        // Comes after strTtyDir exists, so that the link leads to a real directory: ttyACM0 gets
        // ../../devices/pci0000:00/usb1/1-1/1-1:1.0/tty/ttyACM0.
        fs::create_directory_symlink(fs::relative(strTtyDir, dir / "sys/class/tty"),
                                     dir / ("sys/class/tty/" + std::string(tty.strTty)));
        // An empty regular file stands in for the character device. Without it the device is still
        // listed in sysfs but has no path to open.
        if (tty.bNode) {
            harness::WriteFile(dir / ("dev/" + std::string(tty.strTty)), "");
        }
    }
}

const FakeTty GW0 = {.strTty = "ttyACM0",
                     .strVendor = "1209",
                     .strProduct = "4d69",
                     .strName = "Greaseweazle",
                     .strSerial = "GW0123"};
// Differs from GW0 only in tty and serial, the two things by which the refusal tells them apart.
const FakeTty GW1 = {.strTty = "ttyACM1",
                     .strVendor = "1209",
                     .strProduct = "4d69",
                     .strName = "Greaseweazle",
                     .strSerial = "GW4567"};
// Has a ttyACM name but foreign ids, so the name alone must not be enough.
const FakeTty ARDUINO = {
    .strTty = "ttyACM2", .strVendor = "2341", .strProduct = "0043", .strName = "Arduino Uno"};
// Has the ids of a Greaseweazle, yet must not be found. The ttyACM9 case has the same ids and no
// product name either and is found, so it is the ttyS name that rules this one out.
const FakeTty SERIAL_PORT = {.strTty = "ttyS0", .strVendor = "1209", .strProduct = "4d69"};

TEST(GwDiscover, TheGreaseweazlesAreFoundByTheirUsbIds) {
    struct Case {
        const char* strWhat;
        std::vector<FakeTty> ttys;
        // In the order FindDevices must return them, which need not be the order of ttys.
        std::vector<std::string> found; // tty names
        const char* strChosen;          // nullptr: refused
        std::vector<std::string> says;  // in the refusal
    } cases[] = {
        {.strWhat = "none, other USB serial devices only",
         .ttys = {ARDUINO, SERIAL_PORT},
         .found = {},
         .strChosen = nullptr,
         .says = {"No Greaseweazle is plugged in", "TOLVEX_DRIVE_A=/dev/ttyACMn"}},
        {.strWhat = "one", .ttys = {ARDUINO, GW0}, .found = {"ttyACM0"}, .strChosen = "ttyACM0"},
        {.strWhat = "two",
         .ttys = {GW1, GW0},
         .found = {"ttyACM0", "ttyACM1"},
         .strChosen = nullptr,
         .says = {"More than one Greaseweazle", "/dev/ttyACM0 (Greaseweazle, serial GW0123)",
                  "/dev/ttyACM1 (Greaseweazle, serial GW4567)", "TOLVEX_DRIVE_A=/dev/ttyACMn"}},
        {.strWhat = "a clone on the shared test id",
         .ttys = {{.strTty = "ttyACM3",
                   .strVendor = "1209",
                   .strProduct = "0001",
                   .strName = "Greaseweazle F1"}},
         .found = {"ttyACM3"},
         .strChosen = "ttyACM3"},
        {.strWhat = "a compatible one on the shared test id",
         .ttys = {{.strTty = "ttyACM3",
                   .strVendor = "1209",
                   .strProduct = "0001",
                   .strName = "FluxBox (gw-compat)"}},
         .found = {"ttyACM3"},
         .strChosen = "ttyACM3"},
        {.strWhat = "another device on the shared test id",
         .ttys = {{.strTty = "ttyACM3",
                   .strVendor = "1209",
                   .strProduct = "0001",
                   .strName = "Generic test device"}},
         .found = {},
         .strChosen = nullptr,
         .says = {"No Greaseweazle"}},
        {.strWhat = "ttyACM10 after ttyACM9",
         .ttys = {{.strTty = "ttyACM10", .strVendor = "1209", .strProduct = "4D69"},
                  {.strTty = "ttyACM9", .strVendor = "1209", .strProduct = "4d69"}},
         .found = {"ttyACM9", "ttyACM10"},
         .strChosen = nullptr,
         .says = {"ttyACM9, ", "ttyACM10. Choose one with TOLVEX_DRIVE_A=/dev/ttyACMn"}},
        {.strWhat = "one whose node is missing",
         .ttys = {{.strTty = "ttyACM0", .strVendor = "1209", .strProduct = "4d69", .bNode = false}},
         .found = {"ttyACM0"},
         .strChosen = nullptr,
         .says = {"/ttyACM0 is not there"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strWhat);
        // A new directory for each case, so no device of an earlier case is left to be found.
        harness::TempDir dir;
        MakeTree(dir, c.ttys);
        std::vector<gw::Found> found = gw::FindDevices(dir / "sys", dir / "dev");
        std::vector<std::string> names;
        for (const gw::Found& one : found) {
            names.push_back(one.strTty);
            EXPECT_EQ(one.strDevPath, dir / ("dev/" + one.strTty));
        }
        // Compares the order too. GW1 is put in the tree before GW0 but must come second, and
        // ttyACM9 must precede ttyACM10, which a plain string comparison would reverse. The
        // ttyACM10 entry also has its product id as "4D69", so the match must ignore case.
        EXPECT_EQ(names, c.found);
        std::string strPath, strReason;
        bool bChosen = gw::ChooseDevice(found, &strPath, &strReason);
        if (c.strChosen != nullptr) {
            EXPECT_TRUE(bChosen) << strReason;
            EXPECT_EQ(strPath, dir / ("dev/" + std::string(c.strChosen)));
            // The texts in says belong to refusals only.
            continue;
        }
        EXPECT_FALSE(bChosen);
        // Looks for pieces, not the whole message, because the paths in it begin with the
        // temporary directory.
        for (const std::string& strSays : c.says) {
            EXPECT_NE(strReason.find(strSays), std::string::npos) << strReason;
        }
    }
}

TEST(GwDiscover, TheIdsNameAndSerialAreRead) {
    harness::TempDir dir;
    MakeTree(dir, {GW0});
    std::vector<gw::Found> found = gw::FindDevices(dir / "sys", dir / "dev");
    // Stops the test here if nothing was found, since found[0] would then be out of range.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].strVendor, "1209");
    EXPECT_EQ(found[0].strProduct, "4d69");
    EXPECT_EQ(found[0].strName, "Greaseweazle");
    EXPECT_EQ(found[0].strSerial, "GW0123");
    EXPECT_EQ(found[0].nAccessError, 0);
    // A missing sysfs root gives an empty list, the same as a tree with no devices.
    EXPECT_TRUE(gw::FindDevices(dir / "nosys", dir / "dev").empty());
}

TEST(GwDiscover, ADeviceThatCannotBeOpenedIsRefusedWithWhatToDo) {
    // A user outside the group dialout.
    gw::Found one = {.strTty = "ttyACM0", .strDevPath = "/dev/ttyACM0", .nAccessError = EACCES};
    std::string strPath, strReason;
    // Being the only device is not enough: the error recorded in nAccessError refuses it, and the
    // path stays empty.
    EXPECT_FALSE(gw::ChooseDevice({one}, &strPath, &strReason, 1));
    EXPECT_NE(strReason.find("No permission to open /dev/ttyACM0"), std::string::npos);
    EXPECT_NE(strReason.find("group dialout"), std::string::npos);
    EXPECT_NE(strReason.find("\"sudo adduser $USER dialout\", then log out and in again"),
              std::string::npos)
        << strReason;
    EXPECT_TRUE(strPath.empty());

    struct Case {
        int nError;
        const char* strSays;
    } cases[] = {
        {.nError = EBUSY, .strSays = "/dev/ttyACM0 is in use by another program"},
        {.nError = ENOENT, .strSays = "/dev/ttyACM0 is not there: is the Greaseweazle plugged in?"},
        {.nError = EIO, .strSays = "Cannot open /dev/ttyACM0: Input/output error."},
    };
    for (const Case& c : cases) {
        // Position 0 means the message begins with the text; more may follow it.
        EXPECT_EQ(gw::OpenFailureMessage("/dev/ttyACM0", c.nError).find(c.strSays), 0u)
            << gw::OpenFailureMessage("/dev/ttyACM0", c.nError);
    }

    // And found so in the tree, where the permission bits count (not for root).
    if (geteuid() != 0) {
        harness::TempDir dir;
        MakeTree(dir, {GW0});
        // Mode 0 takes the permissions even from the owner, which is the user running the test.
        chmod((dir / "dev/ttyACM0").c_str(), 0);
        std::vector<gw::Found> found = gw::FindDevices(dir / "sys", dir / "dev");
        // A device that can't be opened must still be listed, with the reason in nAccessError, so
        // that ChooseDevice can explain it instead of reporting none.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].nAccessError, EACCES);
    }
}

} // namespace
