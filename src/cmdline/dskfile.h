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
// Closes the image file. A written image is put in place here; any failure
// is reported with the file's name and the system's reason, and the program
// ends with status 1.
void CloseDskFile();
