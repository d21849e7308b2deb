// The two transfer passes: the whole disk between the floppy drive nSAMDrive
// and the image buffer, one sector per request, in the visiting order, with
// retries, status-line messages and prompts. Each returns the map's top row.
#pragma once

int ReadSAMDisk(unsigned char* pImage);
int WriteSAMDisk(unsigned char* pImage);
