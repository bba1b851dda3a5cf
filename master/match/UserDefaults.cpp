/*
 * Keeps the user's default settings in one JSON file and converts between that file and Values.
 * Loading parses the text with the nesting limit of MatchSettings and hands it to fromVar, which
 * limits the numbers and then upgrades files with an older version number. Saving writes what
 * toVar builds, stamped with fileVersion, and replaces the file as a whole. A field must be
 * handled in both toVar and fromVar, or it is lost on the next round trip.
 */
#include "master/match/UserDefaults.h"

#include "master/match/MatchSettings.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/NativeFunctionTable.h"

#include <cmath>

namespace UserDefaults
{
namespace
{
// A file anyone could have edited: a value that is no finite number reads as missing.
float clampedOr(const juce::var& value, float lo, float hi, float fallback)
{
    // Void converts to 0, which is finite, so it needs its own test: otherwise a missing "match"
    // would read as 0 instead of 1.
    const float f = static_cast<float>(value);
    if (value.isVoid() || !std::isfinite(f))
        return fallback;
    return juce::jlimit(lo, hi, f);
}

float cutOff(const juce::var& value, float lo, float hi)
{
    const float hz = static_cast<float>(value); // void reads as 0
    if (!std::isfinite(hz))
        return 0.0f;
    // Zero stays zero because it means off; with limits 20 to 2000, a stored 10 becomes 20.
    return hz > 0.0f ? juce::jlimit(lo, hi, hz) : 0.0f;
}
} // namespace

// Without a settings folder the result is an empty File, which load and save both test for before
// touching the disk.
juce::File file()
{
    const std::string folder = tq::platform::settingsFolder();
    if (folder.empty())
        return {};
    return juce::File(folder).getChildFile("defaults.json");
}

Values load()
{
    const juce::File f = file();
    if (f == juce::File() || !f.existsAsFile())
        return {};
    return fromVar(MatchSettings::parseJson(f.loadFileAsString()));
}

bool save(const Values& values)
{
    const juce::File f = file();
    // The folder may not exist at the first save, so it is created here; an existing one counts as
    // success.
    if (f == juce::File() || f.isDirectory() || !f.getParentDirectory().createDirectory())
        return false;
    // Another master may be reading the file right now: it must see the old or the new
    // content whole, never a half-written one, and a full disk must not empty it.
    return tq::platform::replaceFileText(f, juce::JSON::toString(toVar(values), false), "\r\n");
}

juce::var toVar(const Values& values)
{
    auto* global = new juce::DynamicObject();
    global->setProperty("match", values.match);
    global->setProperty("eq", values.eq);
    global->setProperty("balance", values.balance);
    global->setProperty("width", values.width);
    global->setProperty("smoothing", values.smoothing);
    global->setProperty("widthAlgo", values.widthAlgo);
    global->setProperty("eqAuto", values.eqAuto);
    global->setProperty("eqAutoMode", values.eqAutoMode);

    juce::Array<juce::var> groups;
    for (const auto& g : values.groups)
    {
        auto* o = new juce::DynamicObject();
        juce::Array<juce::var> amounts;
        for (float a : g.amounts)
            amounts.add(a);
        o->setProperty("amounts", amounts);
        o->setProperty("hpHz", g.hpHz);
        o->setProperty("lpHz", g.lpHz);
        o->setProperty("trimDb", g.trimDb);
        o->setProperty("widthAlgo", g.widthAlgo);
        groups.add(juce::var(o));
    }

    auto* root = new juce::DynamicObject();
    // fromVar chooses its upgrades by this number. Stamped as version 1, a smoothing deliberately
    // set to 0 would come back as 0.5.
    root->setProperty("version", fileVersion);
    root->setProperty("global", juce::var(global));
    root->setProperty("groups", groups);
    return juce::var(root);
}

Values fromVar(const juce::var& v)
{
    // Starts from the built-in values, so a missing "global" or "groups" leaves that part at them,
    // apart from the version upgrades.
    Values out;
    const int version = NativeFunctionTable::wholeNumber(v["version"], -1000, 1000, 0);

    const juce::var& g = v["global"];
    if (g.isObject())
    {
        out.match = clampedOr(g["match"], 0.0f, 1.0f, 1.0f);
        out.eq = clampedOr(g["eq"], 0.0f, 1.0f, 1.0f);
        out.balance = clampedOr(g["balance"], 0.0f, 1.0f, 1.0f);
        out.width = clampedOr(g["width"], 0.0f, 1.0f, 1.0f);
        out.smoothing = clampedOr(g["smoothing"], 0.0f, 1.0f, 0.5f);
        // Before version 2 a smoothing of 0 meant "unset".
        if (version < 2 && out.smoothing <= 0.0f)
            out.smoothing = 0.5f;
        // A missing key means 3. A stored 0 depends on the version: the step below turns it into 3
        // for a version 2 file, while a version 3 file keeps 0 as a real choice.
        out.widthAlgo =
            g["widthAlgo"].isVoid() ? 3 : NativeFunctionTable::wholeNumber(g["widthAlgo"], 0, 3, 0);
        // Up to version 2 the automatic algorithm did not exist and 0 was the default.
        if (version <= 2 && out.widthAlgo == 0)
            out.widthAlgo = 3;
        if (!g["eqAuto"].isVoid())
            out.eqAuto = static_cast<bool>(g["eqAuto"]);
        // Read as a number, so true, 1 and 2.5 all give 1, and anything not above 0 gives 0.
        if (!g["eqAutoMode"].isVoid())
            out.eqAutoMode = static_cast<double>(g["eqAutoMode"]) > 0.0 ? 1 : 0;
    }

    if (const auto* groups = v["groups"].getArray())
    {
        // A shorter array leaves the later groups at their built-in values.
        for (int i = 0; i < std::min(7, groups->size()); ++i)
        {
            const juce::var& o = groups->getReference(i);
            GroupValues& gv = out.groups[static_cast<size_t>(i)];
            if (const auto* amounts = o["amounts"].getArray(); amounts != nullptr && !amounts->isEmpty())
            {
                // Each unusable amount falls back to the built-in value at its own position, so
                // one bad entry does not disturb its neighbours.
                for (int a = 0; a < std::min(6, amounts->size()); ++a)
                    gv.amounts[static_cast<size_t>(a)] =
                        clampedOr(amounts->getReference(a), MatchSettings::amountMin(a),
                                  MatchSettings::amountMax, gv.amounts[static_cast<size_t>(a)]);
            }
            gv.hpHz = cutOff(o["hpHz"], 20.0f, 2000.0f);
            gv.lpHz = cutOff(o["lpHz"], 500.0f, 20000.0f);
            gv.trimDb = clampedOr(o["trimDb"], -24.0f, 24.0f, 0.0f);
            // Void is tested first because 0 is a valid algorithm and a missing key must not
            // select it. A stored 4 ends as -1, not as 3.
            const int algo =
                o["widthAlgo"].isVoid() ? -1 : NativeFunctionTable::wholeNumber(o["widthAlgo"], -1, 4, -1);
            gv.widthAlgo = (algo >= 0 && algo <= 3) ? algo : -1;
        }
    }

    // Defaults written before vocals had their own width default.
    if (version < 4 && std::abs(out.groups[5].amounts[2]) < 0.0001f)
        out.groups[5].amounts[2] = -0.85f;
    // The width step above sits outside the groups block, so it is tried even when the file has no
    // groups. In a version 3 file a 0 there becomes -0.85 while 0.1 stays; from version 4 on a 0
    // is kept.
    return out;
}
} // namespace UserDefaults
