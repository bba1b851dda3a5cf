/*
 * Binds the page's Learn, comparison, group-setting and defaults calls to the match session, learn
 * driver, monitor and block link. Loosely typed arguments are counted, then read through integer
 * and number, and a group is checked with isStemGroup before it indexes a per-group array. Edits
 * of the settings go through changeSettings, and some handlers then restart the level match,
 * recompute the corrections or tell the host. A setter that ignores its input still answers true,
 * so that answer does not prove a change.
 */
#include "master/page/MatchFunctions.h"

#include "master/learn/LearnDriver.h"
#include "master/link/BlockLink.h"
#include "master/match/MatchSession.h"
#include "master/match/UserDefaults.h"
#include "master/monitor/Monitoring.h"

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
float number(const juce::var& v)
{
    // Clamped as a double: a double past the float range has no float. NaN (text can say
    // it) reads as 0, like an integer's.
    const double d = static_cast<double>(v);
    // Must come before the clamp: std::clamp compares with NaN, finds it neither below nor above,
    // and would hand it on.
    if (std::isnan(d))
        return 0.0f;
    // Infinity and oversized values end at the float limits: 1e300 becomes about 3.4e38, and the
    // range checks of the callers cut it down further.
    const double largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(d, -largest, largest));
}
/** Leaves the current match; `forgetLearn` also drops what Learn found. The data folder's
    "stems" goes through the same serial worker as a load, so it never races a copy. */
void leaveMatch(const MatchFunctions::Parts& p, bool forgetLearn)
{
    // Comes before the release, reset and unload below, so it still sees the match as the user
    // left it.
    p.match.rememberCurrentMatch();
    p.match.releaseMatch();
    // The two ways out are opposites: unloading resets the settings and keeps what was learned,
    // clearing the reference keeps the settings and drops what was learned.
    if (!forgetLearn)
        p.match.resetSettingsToDefaults();
    // While Learn runs, the audition is left as it is; only an idle Learn lets this stop it.
    if (p.learn.isIdle())
        p.monitor.stopAudition();
    p.monitor.restartLevelMatch();
    p.monitor.leaveComparison();
    p.match.unloadReference();
    if (forgetLearn)
        p.match.forgetLearned();
    p.block.clearCorrectionsActive();
    // An empty File is the "none" case of mirrorStems, so no stem copy stays behind for a match
    // that is gone.
    p.mirrorStems(juce::File());
    // Comes last, so that what is published already reflects the unloaded reference and, when
    // asked for, the forgotten learn result.
    p.match.publishProfile();
}

// Puts the session's user defaults into effect. The caller must have called setUserDefaults first,
// because both applyUserDefaults and the eqAuto flag below work from the values the session holds.
void applyDefaultsTail(const MatchFunctions::Parts& p)
{
    p.match.applyUserDefaults();
    p.match.setAutoEqPending(p.match.userDefaults().eqAuto);
    p.match.noteSettingsReplaced();
    // Needs a learned result to compute from, and leaves the corrections alone while a Learn run
    // is under way.
    if (p.match.learned().learned && p.learn.isIdle())
        p.match.recomputeCorrections();
    p.monitor.restartLevelMatch();
    p.tellHost();
}

} // namespace

namespace MatchFunctions
{
void add(NativeFunctionTable& table, Parts parts)
{
    // The handlers share this one copy through the pointer, so it lives as long as the last of
    // them. The const covers only the struct: its members are references, so the handlers can
    // still change the session, the monitor and the rest.
    const auto x = std::make_shared<const Parts>(std::move(parts));
    table.add("clearReference",
              [x](const Args&, Done done)
              {
                  leaveMatch(*x, true);
                  done(true);
              });
    table.add("unloadMatch",
              [x](const Args&, Done done)
              {
                  leaveMatch(*x, false);
                  done(true);
              });
    table.add("configureSetup",
              [x](const Args& a, Done done)
              {
                  // During a Learn run the setup stays as it is and the call is dropped, though
                  // the answer is still true.
                  if (a.size() >= 2 && x->learn.isIdle())
                  {
                      // The first number is reduced to 0 or 1, and the second keeps only its low
                      // seven bits: 255 becomes 127, 128 becomes 0.
                      x->learn.configureSetup(integer(a[0]) > 0 ? 1 : 0, integer(a[1]) & 0x7F);
                      x->tellHost();
                  }
                  done(true);
              });
    table.add("confirmSetup",
              [x](const Args&, Done done)
              {
                  // One of the few refusals the page can see: false means that Learn is busy or no
                  // receiver is live, and nothing was confirmed.
                  if (!x->learn.isIdle() || !x->block.hasLiveReceiver())
                      return done(false);
                  x->learn.confirmSetup();
                  x->tellHost();
                  done(true);
              });
    table.add("setComparison",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                      x->monitor.setComparison(static_cast<bool>(a[0]));
                  done(true);
              });
    table.add("setLevelMatch",
              [x](const Args& a, Done done)
              {
                  // A missing argument leaves the switch alone; it is not read as "off".
                  if (a.size() >= 1)
                  {
                      x->monitor.setLevelMatch(static_cast<bool>(a[0]));
                      x->tellHost();
                  }
                  done(true);
              });
    table.add("startLearn",
              [x](const Args&, Done done)
              {
                  // The -1 stands where relearnGroup passes a group number, so both calls share
                  // one entry point, and relearnGroup with -1 does the same as this.
                  x->learn.start(-1);
                  done(true);
              });
    table.add("forgetMatchSettings",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                  {
                      x->match.forgetMatchSettings(a[0].toString());
                  }
                  done(true);
              });
    table.add("setSideEq",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                  {
                      // The edit captures the arguments by reference, here and in the setters
                      // below, so it is valid only while the handler runs and must not be stored
                      // for later.
                      x->match.changeSettings([&](MatchSettings::Members& m)
                                              { m.sideEq = static_cast<bool>(a[0]); });
                      x->tellHost();
                  }
                  done(true);
              });
    table.add("relearnGroup",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 1)
                      x->learn.start(integer(a[0]));
                  done(true);
              });
    table.add("cancelLearn",
              [x](const Args&, Done done)
              {
                  x->learn.cancel();
                  done(true);
              });
    table.add("setAudition",
              [x](const Args& a, Done done)
              {
                  // Unlike the setters, a call without arguments is still forwarded, as -1 and 0.
                  // A first argument that is present but no number reads as 0, not as -1.
                  x->monitor.setAudition(a.size() >= 1 ? integer(a[0]) : -1,
                                         a.size() >= 2 ? integer(a[1]) : 0);
                  done(true);
              });
    table.add("assignReceiver",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 2)
                      x->block.assignReceiver(integer(a[0]), integer(a[1]));
                  done(true);
              });
    table.add("setStemAmount",
              [x](const Args& a, Done done)
              {
                  // Both indexes are checked before the edit because they are cast to size_t
                  // there, where -1 would turn into a huge index. A bad group or kind drops the
                  // call, while an amount out of range is only clamped. The lower limit depends on
                  // the kind; the upper one is shared.
                  if (a.size() >= 3)
                      if (const int stem = integer(a[0]), kind = integer(a[1]);
                          ts::isStemGroup(stem) && kind >= 0 && kind <= 5)
                      {
                          x->match.changeSettings(
                              [&](MatchSettings::Members& m)
                              {
                                  m.stemAmounts[static_cast<size_t>(stem)][static_cast<size_t>(kind)] =
                                      std::clamp(number(a[2]), MatchSettings::amountMin(kind),
                                                 MatchSettings::amountMax);
                              });
                          // Amount and trim changes start the level match over; the filter and EQ
                          // range setters do not.
                          x->monitor.restartLevelMatch();
                      }
                  done(true);
              });
    table.add("setStemFilter",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 3)
                      if (const int stem = integer(a[0]); ts::isStemGroup(stem))
                      {
                          // Both values are read first and stored in one edit, so the pair changes
                          // together.
                          const float hp = number(a[1]), lp = number(a[2]);
                          x->match.changeSettings(
                              [&](MatchSettings::Members& m)
                              {
                                  m.hpHz[static_cast<size_t>(stem)] = MatchSettings::clampHighPass(hp);
                                  m.lpHz[static_cast<size_t>(stem)] = MatchSettings::clampLowPass(lp);
                              });
                      }
                  done(true);
              });
    table.add("setStemEqRange",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 3)
                      if (const int stem = integer(a[0]); ts::isStemGroup(stem))
                      {
                          const float from = number(a[1]), to = number(a[2]);
                          x->match.changeSettings(
                              [&](MatchSettings::Members& m)
                              {
                                  m.eqFromHz[static_cast<size_t>(stem)] = MatchSettings::clampEqFrom(from);
                                  m.eqToHz[static_cast<size_t>(stem)] = MatchSettings::clampEqTo(to);
                              });
                          // With a learned result and an idle Learn, the corrections are
                          // recomputed right after the range is stored; otherwise only the range
                          // changes.
                          if (x->match.learned().learned && x->learn.isIdle())
                              x->match.recomputeCorrections();
                      }
                  done(true);
              });
    table.add("setStemTrim",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 2)
                      if (const int stem = integer(a[0]); ts::isStemGroup(stem))
                      {
                          x->match.changeSettings(
                              [&](MatchSettings::Members& m) {
                                  // Limits the trim to 24 dB either way: 30 becomes 24, -100
                                  // becomes -24, and NaN has already become 0.
                                  m.trimDb[static_cast<size_t>(stem)] =
                                      std::clamp(number(a[1]), -24.0f, 24.0f);
                              });
                          x->monitor.restartLevelMatch();
                      }
                  done(true);
              });
    // Loads afresh and does not answer from the session's values, which can differ from the file
    // after a failed save.
    table.add("getUserDefaults",
              [](const Args&, Done done) { done(UserDefaults::toVar(UserDefaults::load())); });
    // Answers false when the defaults could not be saved (the file keeps the old ones).
    table.add("setUserDefaults",
              [x](const Args& a, Done done)
              {
                  // Starts as true because a call without arguments has nothing to save and so
                  // cannot fail.
                  bool saved = true;
                  if (a.size() >= 1)
                  {
                      // The session takes the new values before they are saved, so they hold for
                      // this session even when the save fails.
                      x->match.setUserDefaults(UserDefaults::fromVar(a[0]));
                      saved = UserDefaults::save(x->match.userDefaults());
                  }
                  done(saved);
              });
    table.add("resetUserDefaults",
              [x](const Args&, Done done)
              {
                  UserDefaults::file().deleteFile();
                  // A default-constructed Values holds the built-in settings. They go back to the
                  // page in the form getUserDefaults uses, not as a bool.
                  x->match.setUserDefaults(UserDefaults::Values());
                  done(UserDefaults::toVar(x->match.userDefaults()));
              });
    table.add("setAutoEqMode",
              [x](const Args& a, Done done)
              {
                  bool saved = true;
                  if (a.size() >= 1)
                  {
                      // One number carries two settings: below 0 turns eqAuto off with mode 0, 0
                      // turns it on with mode 0, and anything above 0 turns it on with mode 1.
                      const int mode = integer(a[0]);
                      // Starts from the loaded defaults so that the other fields survive the save
                      // below.
                      auto defaults = UserDefaults::load();
                      defaults.eqAuto = mode >= 0;
                      defaults.eqAutoMode = mode > 0 ? 1 : 0;
                      x->match.setUserDefaults(defaults);
                      saved = UserDefaults::save(defaults);
                      // Runs whether or not the save worked, and after setUserDefaults, whose
                      // values it applies.
                      applyDefaultsTail(*x);
                  }
                  done(saved);
              });
    table.add("resetSettings",
              [x](const Args&, Done done)
              {
                  x->match.resetSettingsToDefaults();
                  done(true);
              });
    table.add("setStemWidthAlgo",
              [x](const Args& a, Done done)
              {
                  if (a.size() >= 2)
                      if (const int stem = integer(a[0]); ts::isStemGroup(stem))
                      {
                          // A number outside 0 to 3 is stored as -1, not moved to the nearest
                          // choice: 4 and -5 both give -1.
                          const int algo = integer(a[1]);
                          x->match.changeSettings(
                              [&](MatchSettings::Members& m) {
                                  m.groupWidthAlgo[static_cast<size_t>(stem)] =
                                      algo >= 0 && algo <= 3 ? algo : -1;
                              });
                      }
                  done(true);
              });
    table.add("setWidthAlgo",
              [x](const Args& a, Done done)
              {
                  // Here the number is clamped, unlike the per-group call above: 4 gives 3 and -5
                  // gives 0, so -1 is never stored.
                  if (a.size() >= 1)
                      x->match.changeSettings([&](MatchSettings::Members& m)
                                              { m.widthAlgo = std::clamp(integer(a[0]), 0, 3); });
                  done(true);
              });
}
} // namespace MatchFunctions
