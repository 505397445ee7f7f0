#pragma once

#include <QString>

// The folder a save or open dialog starts in: the user's documents folder when it exists, else the home
// folder. A fresh account, or one whose documents folder was never set up, has no such folder, and a name
// suggested inside it would make the save the user confirms fail.
QString suggestedFolder();
