// tolvex: moves whole SAM Coupe floppy disks between a PC floppy drive and a
// raw .dsk image file.

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "transfer/geometry.h"

static const char strBanner[] = "Tol-Vex 0.1 - SAM Coupe disk <-> .dsk image transfer";

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    unsigned char* pImage = static_cast<unsigned char*>(malloc(SAM_IMAGE_BYTES));
    if (pImage == nullptr) {
        conio::puts("For some reason, your computer doesn't have 800K of free storage for me to "
                    "buffer incoming data - so I can't work");
        exit(1);
    }

    conio::clrscr();
    conio::gotoxy(1, 1);
    conio::puts(strBanner);

    free(pImage);
    return 0;
}
