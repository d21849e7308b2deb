// The short and the long help texts.
#pragma once

void ShowHelp();
void ShowMoreHelp();
