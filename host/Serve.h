#pragma once
// The host's page-test mode: the session plays in real time, its tracks looping, until told
// to quit, while a test drives it by JSON lines on standard input and reads one JSON answer
// line per command on standard output:
//
//   {"cmd":"pages"}                                  -> {"pages":[{"kind","track","url"}]}
//                                                       (opens every page not open yet)
//   {"cmd":"open","kind":"receiver","track":"Bass","late":false}  -> {"url"}
//   {"cmd":"close","kind":"receiver","track":"Bass"}  -> {"closed":true}
//   {"cmd":"set","channel":"mix","key":"amountEq","value":0.7}   -> {"value"} (automation)
//   {"cmd":"get","channel":"Bass","key":"localAmount"}            -> {"value"}
//   {"cmd":"saveState","channel":"mix"}              -> {"state"} (the plug-in's state, base64)
//   {"cmd":"loadState","channel":"mix","state":"…"}  -> {"loaded":true}
//   {"cmd":"take","seconds":3}                        -> {"started"} (records the mix bus)
//   {"cmd":"writeTake","file":"/abs/take.wav"}        -> {"written"} (false until complete)
//   {"cmd":"master","command":"captureStatus","argument":0,"text":""} -> the master's answer
//                                                       (see MasterDriver.h)
//   {"cmd":"quit"}                                    (also at the end of the input)
//
// The first line written is {"ready":true}, once every plug-in is loaded and playing.

#include "SessionHost.h"

namespace host
{
/** Plays `session` (loaded) and serves commands until quit. Message thread; returns when
    the session has stopped. */
void serve(SessionHost& session);

/** One command's answer, the master's commands excepted. Message thread. */
juce::var runCommand(SessionHost& session, class PageControl& pages, const juce::var& command, bool& quit);
} // namespace host
