// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: the command-line parser and the resolution of the two names,
// over arbitrary argument vectors, in a scratch directory of sample files.
//
// Input: pieces separated by NUL bytes. The first piece is what the user
// types at the prompts; each further piece is one argument (at most 64).
// Arguments that could name a file outside the scratch directory (absolute,
// or with "..") are not tried. The arguments are parsed and, for a copy,
// resolved, as main does it; a run ends when that returns or raises a
// Failure; both are expected outcomes. Checked:
//   - a Failure asks for status 1, and comes in a form that these rooms
//     raise (no pass's stop);
//   - a return leaves help, or a direction, an open image file, a drive
//     letter and settings in their ranges;
//   - no sample file is changed, and nothing new is left behind: the image
//     file removes its temporary file when it goes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cmdline/commands.h"
#include "cmdline/endpoints.h"
#include "cmdline/settings.h"
#include "disk/geometry.h"
#include "image/dskfile.h"
#include "messages/failure.h"
#include "messages/writer.h"
#include "seams.h"

namespace {

constexpr std::size_t MAX_ARGUMENTS = 64;

struct Sample {
    const char* strPath;
    struct stat st;
};

// The scratch directory's files: an image, a short one, an empty file, a
// directory with an image in it, a read-only directory, a FIFO, and links.
Sample samples[] = {
    {"image.dsk", {}},  {"short.dsk", {}},    {"empty.dsk", {}},  {"sub", {}},
    {"sub/in.dsk", {}}, {"ro", {}},           {"ro/old.dsk", {}}, {"fifo", {}},
    {"link.dsk", {}},   {"dangling.dsk", {}},
};

std::string strScratch;

void WriteFile(const char* strPath, std::size_t nBytes) {
    std::vector<unsigned char> bytes(nBytes);
    for (std::size_t i = 0; i < nBytes; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    FILE* f = fopen(strPath, "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, nBytes, f) != nBytes || fclose(f) != 0) {
        perror(strPath);
        abort();
    }
}

void MakeScratch() {
    char strTemplate[] = "/tmp/tolvex-fuzz-cmdline-XXXXXX";
    if (mkdtemp(strTemplate) == nullptr || chdir(strTemplate) != 0) {
        perror("scratch directory");
        abort();
    }
    strScratch = strTemplate;
    fuzz::RemoveOnExit(strScratch);
    WriteFile("image.dsk", disk::SAM_IMAGE_BYTES);
    WriteFile("short.dsk", disk::SAM_IMAGE_BYTES - 1);
    WriteFile("empty.dsk", 0);
    if (mkdir("sub", 0755) != 0 || mkdir("ro", 0755) != 0 || mkfifo("fifo", 0644) != 0 ||
        symlink("image.dsk", "link.dsk") != 0 || symlink("nowhere/x.dsk", "dangling.dsk") != 0) {
        perror("scratch files");
        abort();
    }
    WriteFile("sub/in.dsk", disk::SAM_IMAGE_BYTES);
    WriteFile("ro/old.dsk", disk::SAM_IMAGE_BYTES);
    chmod("ro", 0555);
    // As root every directory is writable; as nobody the read-only one is
    // read-only, and nothing outside the scratch directory can be touched.
    if (geteuid() == 0) {
        for (const char* strPath : {".", "sub", "ro", "ro/old.dsk", "sub/in.dsk", "image.dsk",
                                    "short.dsk", "empty.dsk", "fifo"}) {
            if (chown(strPath, 65534, 65534) != 0) {
                perror(strPath);
                abort();
            }
        }
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            perror("dropping root");
            abort();
        }
    }
    for (Sample& sample : samples) {
        lstat(sample.strPath, &sample.st);
    }
}

// A directory's times change as temporary files come and go in it.
bool IsSameFile(const struct stat& a, const struct stat& b) {
    if (S_ISDIR(a.st_mode)) {
        return a.st_ino == b.st_ino && a.st_mode == b.st_mode;
    }
    return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool IsSample(const std::string& strPath) {
    for (const Sample& sample : samples) {
        if (strPath == sample.strPath) {
            return true;
        }
    }
    return false;
}

// Checks that a run left nothing new in a directory of the scratch, and
// removes what it left.
void SweepDirectory(const std::string& strDirectory, const std::string& strArguments) {
    DIR* pDir = opendir(strDirectory.c_str());
    if (pDir == nullptr) {
        return;
    }
    while (dirent* pEntry = readdir(pDir)) {
        std::string strName = pEntry->d_name;
        if (strName == "." || strName == "..") {
            continue;
        }
        std::string strPath = strDirectory == "." ? strName : strDirectory + "/" + strName;
        if (IsSample(strPath)) {
            continue;
        }
        unlink(strPath.c_str());
        fuzz::Fail("a file was left behind", strPath + strArguments);
    }
    closedir(pDir);
}

bool IsOutsideScratch(const std::string& strArgument) {
    return strArgument.empty() ? false
                               : strArgument[0] == '/' || strArgument[0] == '~' ||
                                     strArgument.find("..") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::LeaveTerminal();
    // The screen text of the runs goes nowhere.
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    MakeScratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < nSize; ++i) {
        if (pData[i] == 0) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(pData[i]);
        }
    }
    if (pieces.size() - 1 > MAX_ARGUMENTS) {
        return -1;
    }
    std::string strArguments = "\narguments:";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("tolvex"));
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (IsOutsideScratch(pieces[i])) {
            return -1;
        }
        argv.push_back(pieces[i].data());
        strArguments += " [" + pieces[i] + "]";
    }
    argv.push_back(nullptr);
    strArguments += "\nkeys: [" + pieces[0] + "]";

    msg::TheWriter() = msg::PagedWriter();
    fuzz::SetKeys(reinterpret_cast<const unsigned char*>(pieces[0].data()), pieces[0].size(),
                  false);

    cmdline::Settings settings;
    bool bOpen = false;
    std::optional<msg::Failure> failure;
    try {
        settings = cmdline::ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
        if (settings.fAction == cmdline::Action::Copy) {
            image::DskFile dskFile;
            cmdline::ValidateParameters(settings, dskFile);
            bOpen = dskFile.IsOpen();
        }
    } catch (const msg::Failure& raised) {
        failure = raised;
    }
    if (!failure && settings.fAction == cmdline::Action::Copy) {
        if (settings.fTransferDirection != cmdline::Direction::DiskToFile &&
            settings.fTransferDirection != cmdline::Direction::FileToDisk) {
            fuzz::Fail("the names were resolved without a direction", strArguments);
        }
        if (!bOpen) {
            fuzz::Fail("the names were resolved without an open image file", strArguments);
        }
        if (settings.nSAMDrive < 0 || settings.nSAMDrive > 25) {
            fuzz::Fail("the names were resolved to a drive that is no letter", strArguments);
        }
        const transfer::SkipSettings& skip = settings.skip;
        if (skip.nSectorSkip < 1 || skip.nSectorSkip > 9 || skip.nTrackInSectorSkip < 0 ||
            skip.nTrackInSectorSkip > 9 || skip.nHeadChangeSectorSkip < 0 ||
            skip.nHeadChangeSectorSkip > 9) {
            fuzz::Fail("the parser returned a setting out of its range", strArguments);
        }
    } else if (failure && failure->nExitStatus != 1) {
        fuzz::Fail("a failure asked for an exit status other than 1", strArguments);
    } else if (failure && failure->fForm == msg::Failure::Form::AtRow) {
        fuzz::Fail("a refusal came as a pass's stop", strArguments);
    }
    for (const Sample& sample : samples) {
        struct stat st;
        if (lstat(sample.strPath, &st) != 0 || !IsSameFile(st, sample.st)) {
            fuzz::Fail("a sample file changed", std::string(sample.strPath) + strArguments);
        }
    }
    for (const char* strDirectory : {".", "sub", "ro"}) {
        SweepDirectory(strDirectory, strArguments);
    }
    return 0;
}
