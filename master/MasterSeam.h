#pragma once
// The master's membership of the page seam (platform/PageSeam.h): its page, built without a
// window for the session host, the host's answer to the page's next file chooser, and the
// few things a test checks that the page does not show (whether the receivers apply the
// corrections, the routes Learn found, where the take on offer lies, what the output plays).

#include <platform/PageSeam.h>

class MasterProcessor;

namespace MasterSeam
{
PageSeam::Entry entry(MasterProcessor& processor);
} // namespace MasterSeam
