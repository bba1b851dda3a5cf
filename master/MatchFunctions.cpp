/*
 * Registers the named functions through which the page steers the match. A call's arguments arrive
 * as loose vars: a function checks how many there are, turns them into bounded numbers with the
 * small converters, and then either rewrites part of the live match settings or passes the request
 * to the processor's Learn, monitoring or receiver link. The processor holds all the state;
 * nothing is kept here between calls. Corrections are recomputed here only when something has been
 * learned and Learn is idle, so a running Learn is not disturbed by a settings change.
 */
#include "MatchFunctions.h"

#include "MasterProcessor.h"
#include "UserDefaults.h"

#include "shared/SharedBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ts = TonequillShared;

namespace
{
using Args = juce::Array<juce::var>;
using Done = NativeFunctionTable::Completion;

int integer(const juce::var& v)
{
    // As JUCE reads a missing value or text that is no number: 0.
    return NativeFunctionTable::wholeNumber(v, std::numeric_limits<int>::min(),
                                            std::numeric_limits<int>::max(), 0);
}
// Infinity comes out as the largest float and keeps its sign, so the clamps of the callers below
// always get a finite value to work on.
float number(const juce::var& v)
{
    // Clamped as a double: a double past the float range has no float. NaN (text can say
    // it) reads as 0, like an integer's.
    const double d = static_cast<double>(v);
    if (std::isnan(d))
        return 0.0f;
    const double largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(d, -largest, largest));
}
/** Changes some of the live match settings and leaves the rest as they are. */
template <typename Change> void changeSettings(MasterProcessor& p, Change change)
{
    // Read, change, write back: the change works on a copy, and the whole set is stored again. Two
    // such calls must not overlap, or the later store would undo the earlier one. The change runs
    // before this returns, which is why the callers' lambdas may capture their locals by
    // reference.
    auto settings = p.settingsMembers();
    change(settings);
    p.setSettingsMembers(settings);
}

// Tells the host that state outside its parameters has changed, so it can treat the project as
// modified. Setup, level match and side EQ changes need this because they move no host parameter.
void tellHost(MasterProcessor& p)
{
    p.updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
}

/** Leaves the current match; `forgetLearn` also drops what Learn found. The data folder's
    "stems" goes through the same serial worker as a load, so it never races a copy. */
void leaveMatch(MasterProcessor& p, bool forgetLearn)
{
    // Remembering comes first, while the settings, the reference and the learned data are still in
    // place; the steps below clear them.
    p.rememberCurrentMatch();
    p.releaseMatch();
    // Only the path that keeps the learned data puts the settings back to their defaults here;
    // with `forgetLearn` they are left to the other calls.
    if (!forgetLearn)
        p.resetSettingsToDefaults();
    // While Learn is running, the audition is left alone.
    if (p.learnDriver().isIdle())
        p.monitoring().stopAudition();
    p.monitoring().restartLevelMatch();
    p.monitoring().leaveComparison();
    p.unloadReference();
    if (forgetLearn)
        p.forgetLearned();
    p.blockLink().clearCorrectionsActive();
    p.importService().mirrorStems(juce::File());
    p.publishProfile();
}

// The steps that follow a change of the user defaults. It reads the defaults the processor holds,
// so `setUserDefaults` has to run before it. The settings are replaced first and the corrections
// computed after that, so they are built from the new values.
void applyDefaultsTail(MasterProcessor& p)
{
    p.applyUserDefaults();
    p.setAutoEqPending(p.userDefaults().eqAuto);
    p.noteSettingsReplaced();
    if (p.learned().learned && p.learnDriver().isIdle())
        p.recomputeCorrections();
    p.monitoring().restartLevelMatch();
    tellHost(p);
}

} // namespace

namespace MatchFunctions
{
// The lambdas hold the processor by reference, so it must outlive the table's use of them. Each
// path calls `done` exactly once. A call with too few arguments changes nothing and is still
// answered with true, so true means the call was handled, not that a value was taken.
void add(NativeFunctionTable& table, MasterProcessor& p)
{
    table.add("clearReference",
              [&p](const Args&, Done done)
              {
                  leaveMatch(p, true);
                  done(true);
              });
    table.add("unloadMatch",
              [&p](const Args&, Done done)
              {
                  leaveMatch(p, false);
                  done(true);
              });
    table.add("configureSetup",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 2 && p.learnDriver().isIdle())
                  {
                      // The first value is reduced to 0 or 1, and the mask keeps its low seven
                      // bits: 255 arrives as 127, 128 as 0.
                      p.learnDriver().configureSetup(integer(a[0]) > 0 ? 1 : 0, integer(a[1]) & 0x7F);
                      tellHost(p);
                  }
                  done(true);
              });
    table.add("confirmSetup",
              [&p](const Args&, Done done)
              {
                  // The one function that can answer false: the setup can't be confirmed while
                  // Learn runs or while no receiver is live.
                  if (!p.learnDriver().isIdle() || !p.blockLink().hasLiveReceiver())
                      return done(false);
                  p.learnDriver().confirmSetup();
                  tellHost(p);
                  done(true);
              });
    table.add("setComparison",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                      p.monitoring().setComparison(static_cast<bool>(a[0]));
                  done(true);
              });
    table.add("setLevelMatch",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                  {
                      p.monitoring().setLevelMatch(static_cast<bool>(a[0]));
                      tellHost(p);
                  }
                  done(true);
              });
    table.add("startLearn",
              [&p](const Args&, Done done)
              {
                  // -1 stands for no particular group; `relearnGroup` passes a group's number to
                  // the same call.
                  p.learnDriver().start(-1);
                  done(true);
              });
    table.add("forgetMatchSettings",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                  {
                      p.forgetMatchSettings(a[0].toString());
                  }
                  done(true);
              });
    table.add("setSideEq",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                  {
                      changeSettings(p,
                                     [&](MatchSettings::Members& m) { m.sideEq = static_cast<bool>(a[0]); });
                      tellHost(p);
                  }
                  done(true);
              });
    table.add("relearnGroup",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                      p.learnDriver().start(integer(a[0]));
                  done(true);
              });
    table.add("cancelLearn",
              [&p](const Args&, Done done)
              {
                  p.learnDriver().cancel();
                  done(true);
              });
    table.add("setAudition",
              [&p](const Args& a, Done done)
              {
                  // A missing stem becomes -1, not the 0 that `integer` gives for unreadable text,
                  // so a call without arguments doesn't name group 0.
                  p.monitoring().setAudition(a.size() >= 1 ? integer(a[0]) : -1,
                                             a.size() >= 2 ? integer(a[1]) : 0);
                  done(true);
              });
    table.add("assignReceiver",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 2)
                      p.blockLink().assignReceiver(integer(a[0]), integer(a[1]));
                  done(true);
              });
    table.add("setStemAmount",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 3)
                      if (const int stem = integer(a[0]), kind = integer(a[1]);
                          ts::isStemGroup(stem) && kind >= 0 && kind <= 5)
                      {
                          // Stem and kind are checked before this point because both index arrays:
                          // a negative number cast to size_t would land far outside them. The
                          // lower limit depends on the kind, the upper one is shared.
                          changeSettings(
                              p,
                              [&](MatchSettings::Members& m)
                              {
                                  m.stemAmounts[static_cast<size_t>(stem)][static_cast<size_t>(kind)] =
                                      std::clamp(number(a[2]), MatchSettings::amountMin(kind),
                                                 MatchSettings::amountMax);
                              });
                          p.monitoring().restartLevelMatch();
                      }
                  done(true);
              });
    table.add("setStemFilter",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 3)
                      if (const int stem = integer(a[0]); ts::isStemGroup(stem))
                      {
                          // Zero, a negative value or unreadable text is stored as 0 and not
                          // lifted to the lower limit. Anything above zero is brought into range:
                          // a high-pass of 5 becomes 20, a low-pass of 30000 becomes 20000, while
                          // -3 becomes 0.
                          const float hp = number(a[1]), lp = number(a[2]);
                          changeSettings(p,
                                         [&](MatchSettings::Members& m)
                                         {
                                             m.hpHz[static_cast<size_t>(stem)] =
                                                 hp > 0.0f ? std::clamp(hp, 20.0f, 2000.0f) : 0.0f;
                                             m.lpHz[static_cast<size_t>(stem)] =
                                                 lp > 0.0f ? std::clamp(lp, 500.0f, 20000.0f) : 0.0f;
                                         });
                      }
                  done(true);
              });
    table.add("setStemEqRange",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 3)
                      if (const int stem = integer(a[0]); ts::isStemGroup(stem))
                      {
                          // Zero and below are kept as 0, as with the filters; a start of 10
                          // becomes 20 and an end of 100 becomes 200.
                          const float from = number(a[1]), to = number(a[2]);
                          changeSettings(p,
                                         [&](MatchSettings::Members& m)
                                         {
                                             m.eqFromHz[static_cast<size_t>(stem)] =
                                                 from > 0.0f ? std::clamp(from, 20.0f, 5000.0f) : 0.0f;
                                             m.eqToHz[static_cast<size_t>(stem)] =
                                                 to > 0.0f ? std::clamp(to, 200.0f, 20000.0f) : 0.0f;
                                         });
                          // The range feeds the corrections, so they are computed again at once,
                          // after the new range has been stored.
                          if (p.learned().learned && p.learnDriver().isIdle())
                              p.recomputeCorrections();
                      }
                  done(true);
              });
    table.add("setStemTrim",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 2)
                      if (const int stem = integer(a[0]); ts::isStemGroup(stem))
                      {
                          changeSettings(p,
                                         [&](MatchSettings::Members& m) {
                                             // A trim of 30 is stored as 24, and text that is no
                                             // number as 0.
                                             m.trimDb[static_cast<size_t>(stem)] =
                                                 std::clamp(number(a[1]), -24.0f, 24.0f);
                                         });
                          p.monitoring().restartLevelMatch();
                      }
                  done(true);
              });
    // Answers from the stored defaults, not from the processor's copy, and so captures nothing.
    table.add("getUserDefaults",
              [](const Args&, Done done) { done(UserDefaults::toVar(UserDefaults::load())); });
    table.add("setUserDefaults",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                  {
                      p.setUserDefaults(UserDefaults::fromVar(a[0]));
                      // Saves what the processor now holds, so the file and the running copy
                      // agree.
                      UserDefaults::save(p.userDefaults());
                  }
                  done(true);
              });
    table.add("resetUserDefaults",
              [&p](const Args&, Done done)
              {
                  // With the file gone, the next load finds no stored choices; the processor's
                  // copy is replaced as well, and the page gets the fresh values back.
                  UserDefaults::file().deleteFile();
                  p.setUserDefaults(UserDefaults::Values());
                  done(UserDefaults::toVar(p.userDefaults()));
              });
    table.add("setAutoEqMode",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                  {
                      // One number carries two fields: -1 gives `eqAuto` false and mode 0, 0 gives
                      // true and mode 0, 1 or more gives true and mode 1. The stored defaults are
                      // loaded first so that their other fields survive the save.
                      const int mode = integer(a[0]);
                      auto defaults = UserDefaults::load();
                      defaults.eqAuto = mode >= 0;
                      defaults.eqAutoMode = mode > 0 ? 1 : 0;
                      p.setUserDefaults(defaults);
                      UserDefaults::save(defaults);
                      applyDefaultsTail(p);
                  }
                  done(true);
              });
    table.add("resetSettings",
              [&p](const Args&, Done done)
              {
                  p.resetSettingsToDefaults();
                  done(true);
              });
    table.add("setStemWidthAlgo",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 2)
                      if (const int stem = integer(a[0]); ts::isStemGroup(stem))
                      {
                          const int algo = integer(a[1]);
                          changeSettings(p,
                                         [&](MatchSettings::Members& m) {
                                             // An unknown number is stored as -1 here, while
                                             // `setWidthAlgo` pulls it into range: 7 becomes -1
                                             // for a group but 3 for the common setting.
                                             m.groupWidthAlgo[static_cast<size_t>(stem)] =
                                                 algo >= 0 && algo <= 3 ? algo : -1;
                                         });
                      }
                  done(true);
              });
    table.add("setWidthAlgo",
              [&p](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                      changeSettings(p, [&](MatchSettings::Members& m)
                                     { m.widthAlgo = std::clamp(integer(a[0]), 0, 3); });
                  done(true);
              });
}
} // namespace MatchFunctions
