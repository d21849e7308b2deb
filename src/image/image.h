// Moving the whole image between the image buffer and the open image file.
#pragma once

// Writes the whole image buffer to the image file, going on after short and
// interrupted writes. On a write that makes no progress it names the file
// and the system's reason and ends the program with status 1; a new image
// not yet in place is removed, and an old one stays as it was.
void SaveDskImage(unsigned char* pImage);

// Reads the image file into the image buffer. An image file that cannot be
// read whole, or is shorter than a disk, is refused with a message naming
// it and its size, and the program ends with status 1.
void LoadDskImage(unsigned char* pImage);
