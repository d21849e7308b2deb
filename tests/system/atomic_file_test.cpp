// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A new file written in pieces: it takes the destination's place only once
// it is whole, with the bytes the pieces put where they put them, and a
// file that never became whole leaves the destination and its directory as
// they were.
#include "system/atomic_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/files.h"

namespace {

bool OpenToStream(sys::AtomicFile& file, const std::string& strPath) {
    std::string strReason;
    sys::AtomicFile::OpenError error;
    return file.Resolve(strPath, &strReason) && file.Open(0, &error);
}

int Put(sys::AtomicFile& file, std::size_t nAt, const std::string& str) {
    return file.WriteAt(nAt, str.data(), str.size());
}

} // namespace

TEST(AtomicFileInPieces, TakesThePlaceWholeWithEachPieceWhereItWent) {
    const struct {
        const char* strName;
        bool bExisting;
    } cases[] = {{"a new file", false}, {"over an older file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        if (c.bExisting) {
            harness::WriteFile(dir / "out.scp", std::string(100, 'o'));
        }
        sys::AtomicFile file;
        ASSERT_TRUE(OpenToStream(file, dir / "out.scp"));
        // The header's place kept, the body written, a piece written again
        // shorter, then the header put right: the tail beyond the end is cut.
        EXPECT_EQ(Put(file, 4, "bodyTAIL-TAIL"), 0);
        EXPECT_EQ(Put(file, 8, "tail"), 0);
        EXPECT_EQ(Put(file, 0, "HEAD"), 0);
        char back[4] = {};
        EXPECT_EQ(file.ReadAt(8, back, 4), 0);
        EXPECT_EQ(std::string(back, 4), "tail");
        EXPECT_EQ(file.ReadAt(10, back, 4), 0);
        EXPECT_NE(file.ReadAt(100, back, 4), 0) << "the new file ends there";
        EXPECT_FALSE(file.IsWhole());
        EXPECT_EQ(file.Finish(12), 0);
        EXPECT_TRUE(file.IsWhole());
        if (c.bExisting) {
            EXPECT_EQ(harness::ReadFile(dir / "out.scp"), std::string(100, 'o'))
                << "the old file stays until the commit";
        }
        ASSERT_EQ(file.Sync(), 0);
        ASSERT_EQ(file.Commit(), 0);
        EXPECT_EQ(harness::ReadFile(dir / "out.scp"), "HEADbodytail");
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"out.scp"}));
    }
}

TEST(AtomicFileInPieces, AFileNeverWholeLeavesNothing) {
    harness::TempDir dir;
    harness::WriteFile(dir / "old.scp", "the old file");
    {
        sys::AtomicFile file;
        ASSERT_TRUE(OpenToStream(file, dir / "old.scp"));
        EXPECT_EQ(Put(file, 0, "half of a new one"), 0);
        EXPECT_EQ(file.KeepOrDrop(), "") << "a part of a file is not kept";
    }
    {
        sys::AtomicFile file;
        ASSERT_TRUE(OpenToStream(file, dir / "new.scp"));
        EXPECT_EQ(Put(file, 0, "half of a new one"), 0);
    }
    EXPECT_EQ(harness::ReadFile(dir / "old.scp"), "the old file");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"old.scp"}));
}
