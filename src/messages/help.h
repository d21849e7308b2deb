// The short and the long help texts, written through a paged writer (the
// program's own unless told otherwise).
#pragma once

#include "messages/writer.h"

void ShowHelp(PagedWriter& writer = TheWriter());
void ShowMoreHelp(PagedWriter& writer = TheWriter());
