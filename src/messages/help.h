// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The short and the long help texts, written through a paged writer (the
// program's own unless told otherwise).
#pragma once

#include "messages/writer.h"

namespace msg {

void ShowHelp(PagedWriter& writer = TheWriter());
void ShowMoreHelp(PagedWriter& writer = TheWriter());

} // namespace msg
