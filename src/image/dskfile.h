// The image file: opened for reading, or for writing in a way that never
// loses the image that was there before.
#pragma once

#include <cstdio>

// The open image file.
extern FILE* dskfile;

// Opens the image file to be written, after asking before an existing file
// is replaced; ends the program with status 1 on no or on failure.
FILE* OpenDskFileWrite(const char* strPath);
// Opens the image file to be read; ends the program with status 1 on failure.
FILE* OpenDskFileRead(const char* strPath);
// The name of the open image file, as the user gave it.
const char* DskFileName();
// Makes the image file ready to take the whole image, just before it is
// written: a destination written in place is emptied here, not when it was
// opened. Ends the program with status 1 on failure.
void RewindDskFile();
// Ends the program with status 1 after a failure to store the image: names
// the file and the system's reason (an errno value). A new image not yet in
// place is removed, so the destination stays as it was.
[[noreturn]] void FailDskFileWrite(int nError);
// Closes the image file. A written image is put in place here; any failure
// is reported with the file's name and the system's reason, and the program
// ends with status 1.
void CloseDskFile();
