#pragma once
// The page's functions behind Learn, the Before/After comparison, the group settings and the
// user defaults. Every one runs on the message thread and answers before it returns.

#include <platform/NativeFunctionTable.h>

class MasterProcessor;

namespace MatchFunctions
{
void add(NativeFunctionTable& table, MasterProcessor& processor);
}
