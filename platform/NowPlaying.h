#pragma once
// What the computer's music player is playing, asked through MPRIS with playerctl.

#include <string>

namespace tq::platform
{
/** "artist - title" of the player that is playing now; empty when no player runs, none is
    playing, playerctl is missing, or it does not answer within `timeoutMs` (it is then
    killed). */
std::string queryNowPlaying(int timeoutMs = 3000, const std::string& playerctl = "playerctl");
} // namespace tq::platform
