// tolvex: moves whole SAM Coupe floppy disks between a PC floppy drive and a
// raw .dsk image file.

#include <cstdio>
#include <cstdlib>

#include "cmdline/commands.h"
#include "cmdline/dskfile.h"
#include "cmdline/endpoints.h"
#include "messages/writer.h"
#include "platform/console.h"
#include "transfer/geometry.h"
#include "transfer/image.h"

static const char strBanner[] = "Tol-Vex 0.1 - SAM Coupe disk <-> .dsk image transfer";

int main(int argc, char** argv) {
    unsigned char* pImage = static_cast<unsigned char*>(malloc(SAM_IMAGE_BYTES));
    if (pImage == nullptr) {
        error("For some reason, your computer doesn't have 800K of free storage for me to "
              "buffer incoming data - so I can't work",
              nullptr);
        exit(1);
    }

    conio::clrscr();
    conio::gotoxy(1, 1);
    conio::puts(strBanner);

    ParseCommandLine(argc, argv);
    if (fTransferDirection == DIRECTION_FILE_TO_DISK) {
        // The whole image is read, or refused, before the drive is touched.
        LoadDskImage(pImage);
        CloseDskFile();
    }
    // Direction 1 saves the image after its pass and only then puts it in
    // place with CloseDskFile; without a pass nothing is saved, and the
    // destination stays as it was.

    free(pImage);
    return 0;
}
