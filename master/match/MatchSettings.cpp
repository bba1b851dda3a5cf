/*
 * Turns the live match settings into a settings object and back, and tells whether two such
 * objects, or the live values and the user defaults, differ. capture and apply share one key
 * layout, so a key added to one needs its twin in the other. Groups have no name in the object:
 * their position in the "groups" array is their identity. The functions work on the Parameters and
 * Members handed in and keep no state; parameter values are returned for the caller to set. Stored
 * text goes through parseJson's depth check before anything reads it.
 */
#include "master/match/MatchSettings.h"

#include "master/library/EntryRecords.h"
#include "master/library/LibraryFileRead.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace MatchSettings
{
namespace
{
using TonequillShared::ParameterIds::master;

// Bools and numeric text are left out, so settingsDiffer applies its tolerance to real numbers
// only. The storage type does not matter: an int 0 and a double 0.0 both qualify.
bool isNumber(const juce::var& v) noexcept
{
    return v.isInt() || v.isInt64() || v.isDouble();
}

// A number from outside, or nothing when it is missing or not finite.
std::optional<double> number(const juce::var& v)
{
    // Void would convert to 0, so without this test a missing key would look like a stored 0.
    if (v.isVoid() || v.isUndefined())
        return std::nullopt;
    const double d = static_cast<double>(v);
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

// var's own double-to-int conversion is undefined outside the int range.
int toInt(const juce::var& v)
{
    // A 64-bit value takes the double path too, because a plain narrowing would wrap: 4294967296
    // would become 0, while here it is held at 2147483647 and the caller's own clamp then sees a
    // large number.
    if (v.isDouble() || v.isInt64())
    {
        const double d = static_cast<double>(v);
        if (!std::isfinite(d))
            return 0;
        return static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0));
    }
    return static_cast<int>(v);
}

// The limits are applied as doubles before narrowing, so a stored 1e300 becomes `hi` and never
// reaches float as an out-of-range value.
float clampOr(const juce::var& v, float lo, float hi, float fallback)
{
    const auto d = number(v);
    return d ? static_cast<float>(std::clamp(*d, static_cast<double>(lo), static_cast<double>(hi)))
             : fallback;
}

// Zero means off, so it must not be lifted to `lo`: with limits 20 to 2000, 5 Hz becomes 20, while
// 0, negative and non-finite values give 0.
float cutOff(float hz, float lo, float hi) noexcept
{
    if (!std::isfinite(hz) || !(hz > 0.0f))
        return 0.0f;
    return std::clamp(hz, lo, hi);
}

// An unknown index falls back to -1 instead of the nearest valid one: 4 gives -1, not 3.
int widthAlgoOrFollow(int algo) noexcept
{
    return algo >= 0 && algo <= 3 ? algo : -1;
}

// The tolerance is absolute, unlike the relative one in settingsDiffer, so callers choose it to
// suit the unit.
bool differs(float a, float b, float tolerance) noexcept
{
    return std::abs(a - b) > tolerance;
}

// One group's part of the settings object. The EQ range comes as given: a reset writes it
// as whole numbers.
juce::var groupObject(const std::array<float, numAmounts>& amountValues, float trimDb, float hpHz, float lpHz,
                      const juce::var& eqFromHz, const juce::var& eqToHz, int widthAlgo,
                      float appliedEqOffset)
{
    // `result` takes shared ownership on the next line; `o` stays usable only because `result`
    // lives to the end of the function.
    auto* o = new juce::DynamicObject();
    juce::var result(o);
    juce::Array<juce::var> amounts;
    for (float a : amountValues)
        amounts.add(static_cast<double>(a));
    o->setProperty("amounts", amounts);
    o->setProperty("trimDb", static_cast<double>(trimDb));
    o->setProperty("hpHz", static_cast<double>(hpHz));
    o->setProperty("lpHz", static_cast<double>(lpHz));
    o->setProperty("eqFromHz", eqFromHz);
    o->setProperty("eqToHz", eqToHz);
    o->setProperty("widthAlgo", widthAlgo);
    o->setProperty("appliedEqOffset", static_cast<double>(appliedEqOffset));
    return result;
}
} // namespace

float clampHighPass(float hz) noexcept
{
    return cutOff(hz, 20.0f, 2000.0f);
}

float clampLowPass(float hz) noexcept
{
    return cutOff(hz, 500.0f, 20000.0f);
}

float clampEqFrom(float hz) noexcept
{
    return cutOff(hz, 20.0f, 5000.0f);
}

float clampEqTo(float hz) noexcept
{
    return cutOff(hz, 200.0f, 20000.0f);
}

// Infinity takes the fallback, not the nearest limit, and the fallback is returned unclamped. The
// range depends on the index: -0.5 stays at index 0 but becomes 0 at index 3.
float clampAmount(int index, float value, float fallback) noexcept
{
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(value, amountMin(index), amountMax);
}

juce::var capture(const Parameters& parameters, const Members& m)
{
    auto* root = new juce::DynamicObject();
    juce::var result(root);
    // `master` and `values` are paired by index, here and in apply, so reordering either one would
    // store amounts under the wrong key.
    for (size_t i = 0; i < 5; ++i)
        root->setProperty(master[i], static_cast<double>(parameters.values[i]));
    root->setProperty("widthAlgo", m.widthAlgo);
    root->setProperty("sideEq", m.sideEq);
    root->setProperty("appliedEq", static_cast<double>(m.appliedEq));

    juce::Array<juce::var> groups;
    for (size_t g = 0; g < numGroups; ++g)
        groups.add(groupObject(m.stemAmounts[g], m.trimDb[g], m.hpHz[g], m.lpHz[g],
                               static_cast<double>(m.eqFromHz[g]), static_cast<double>(m.eqToHz[g]),
                               m.groupWidthAlgo[g], m.appliedEqOffsets[g]));
    root->setProperty("groups", groups);
    return result;
}

// The applied EQ offset repeats amount 0, as groupToDefaults does, so a group reset this way does
// not count as having a changed EQ offset. The whole-number zeros for the EQ range compare equal
// to the doubles capture writes.
juce::var defaultsGroup(const UserDefaults::GroupValues& d)
{
    return groupObject(d.amounts, d.trimDb, d.hpHz, d.lpHz, 0, 0, d.widthAlgo, d.amounts[0]);
}

// Missing keys are treated in two ways. At the top level they leave the member as it was, and a
// missing parameter comes back empty. Inside a group that is present, missing amounts keep their
// value, but a missing trim, cut-off or EQ range becomes 0 and a missing width algorithm becomes
// -1.
std::array<std::optional<float>, 5> apply(const juce::var& s, Members& m)
{
    std::array<std::optional<float>, 5> parameters;
    if (s.getDynamicObject() == nullptr)
        return parameters;

    for (size_t i = 0; i < 5; ++i)
        if (const auto d = number(s[master[i]]))
            parameters[i] = static_cast<float>(std::clamp(*d, 0.0, 1.0));

    if (!s["widthAlgo"].isVoid())
        m.widthAlgo = std::clamp(toInt(s["widthAlgo"]), 0, 3);
    if (!s["sideEq"].isVoid())
        m.sideEq = static_cast<bool>(s["sideEq"]);
    m.appliedEq = clampOr(s["appliedEq"], 0.0f, 1.0f, m.appliedEq);

    if (const auto* groups = s["groups"].getArray())
    {
        // A shorter array leaves the remaining groups untouched; entries beyond numGroups are
        // ignored.
        for (int g = 0; g < std::min(numGroups, groups->size()); ++g)
        {
            const juce::var& o = groups->getReference(g);
            const auto gi = static_cast<size_t>(g);
            auto& amounts = m.stemAmounts[gi];
            if (const auto* items = o["amounts"].getArray())
                for (int i = 0; i < std::min(numAmounts, items->size()); ++i)
                {
                    const auto ii = static_cast<size_t>(i);
                    const auto d = number(items->getReference(i));
                    amounts[ii] = clampAmount(i, d ? static_cast<float>(*d) : amounts[ii], amounts[ii]);
                }
            m.trimDb[gi] = clampOr(o["trimDb"], -24.0f, 24.0f, 0.0f);
            // Stored cut-offs and ranges are held to the limits the plug-in state keeps.
            m.hpHz[gi] = clampHighPass(static_cast<float>(number(o["hpHz"]).value_or(0.0)));
            m.lpHz[gi] = clampLowPass(static_cast<float>(number(o["lpHz"]).value_or(0.0)));
            m.eqFromHz[gi] = clampEqFrom(static_cast<float>(number(o["eqFromHz"]).value_or(0.0)));
            m.eqToHz[gi] = clampEqTo(static_cast<float>(number(o["eqToHz"]).value_or(0.0)));
            m.groupWidthAlgo[gi] = o["widthAlgo"].isVoid() ? -1 : widthAlgoOrFollow(toInt(o["widthAlgo"]));
            // Must follow the amounts loop, since the fallback is the amount just read. With
            // amount 0 at 0.3 and no stored offset this becomes 0.3, so differFromDefaults sees no
            // EQ change in the group.
            m.appliedEqOffsets[gi] = clampOr(o["appliedEqOffset"], -1.0f, 1.0f, amounts[0]);
        }
    }
    return parameters;
}

// The comparison is one-sided: it walks the properties of `a`, and one that `b` lacks is compared
// with void. Swapping the arguments can change the answer.
bool settingsDiffer(const juce::var& a, const juce::var& b)
{
    // Arrays are objects to the framework too: compare them item by item first.
    if (a.isArray() && b.isArray())
    {
        const auto* x = a.getArray();
        const auto* y = b.getArray();
        if (x->size() != y->size())
            return true;
        for (int i = 0; i < x->size(); ++i)
            if (settingsDiffer(x->getReference(i), y->getReference(i)))
                return true;
        return false;
    }
    if (a.isObject() && b.isObject() && !a.isArray() && !b.isArray())
    {
        auto* x = a.getDynamicObject();
        auto* y = b.getDynamicObject();
        if (x == nullptr || y == nullptr)
            return (x == nullptr) != (y == nullptr);
        for (const auto& property : x->getProperties())
            if (settingsDiffer(property.value, y->getProperty(property.name)))
                return true;
        return false;
    }
    // Once either side is a bool, both are compared as bools, so true equals a stored 1.
    if (!a.isBool() && !b.isBool())
    {
        if (isNumber(a) && isNumber(b))
        {
            const double x = static_cast<double>(a);
            const double y = static_cast<double>(b);
            // The floor of 1.0 makes the tolerance absolute for small values: 0.5 and 0.502
            // differ, being 0.002 apart against 0.001, while 1000 and 1000.9 are equal, as 1.0009
            // is allowed.
            return std::abs(x - y) > 0.001 * std::max({ 1.0, std::abs(x), std::abs(y) });
        }
        return !(a == b);
    }
    return static_cast<bool>(a) != static_cast<bool>(b);
}

// EQ is measured against the applied values in `m`, not against `d`: the EQ amount against
// appliedEq, each group's amount 0 against its applied offset. Setting an amount and its applied
// value together therefore does not count as a difference. The defaults are clamped as
// applyDefaults clamps them, so a default of 1.2 matches a parameter at 1.0.
bool differFromDefaults(const Parameters& p, const Members& m, const UserDefaults::Values& d)
{
    const auto scale = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    if (differs(p.amountGlobal(), scale(d.match), 0.001f) ||
        differs(p.amountEq(), scale(m.appliedEq), 0.001f) ||
        differs(p.amountBalance(), scale(d.balance), 0.001f) ||
        differs(p.amountWidth(), scale(d.width), 0.001f) ||
        differs(p.eqSmoothing(), scale(d.smoothing), 0.001f))
        return true;

    for (size_t g = 0; g < numGroups; ++g)
    {
        const auto& dg = d.groups[g];
        if (differs(m.stemAmounts[g][0], m.appliedEqOffsets[g], 0.001f))
            return true;
        for (size_t i = 1; i < numAmounts; ++i)
            if (differs(m.stemAmounts[g][i], dg.amounts[i], 0.001f))
                return true;
        // UserDefaults holds no EQ range, so any range that is set counts as a difference.
        if (differs(m.trimDb[g], dg.trimDb, 0.01f) || differs(m.hpHz[g], dg.hpHz, 0.5f) ||
            differs(m.lpHz[g], dg.lpHz, 0.5f) || m.groupWidthAlgo[g] != dg.widthAlgo ||
            m.eqFromHz[g] > 0.0f || m.eqToHz[g] > 0.0f)
            return true;
    }
    return m.widthAlgo != d.widthAlgo;
}

Parameters applyDefaults(const UserDefaults::Values& d, Members& m)
{
    Parameters p;
    // This order must match the accessors of Parameters, which read by index.
    p.values = { d.match, d.eq, d.balance, d.width, d.smoothing };
    for (auto& v : p.values)
        v = std::clamp(v, 0.0f, 1.0f);

    for (size_t g = 0; g < numGroups; ++g)
        groupToDefaults(d.groups[g], g, m);
    m.widthAlgo = d.widthAlgo;
    m.appliedEq = d.eq;
    return p;
}

void groupToDefaults(const UserDefaults::GroupValues& dg, size_t g, Members& m)
{
    for (size_t i = 0; i < numAmounts; ++i)
        m.stemAmounts[g][i] = clampAmount(static_cast<int>(i), dg.amounts[i], 0.0f);
    m.trimDb[g] = dg.trimDb;
    m.hpHz[g] = dg.hpHz;
    m.lpHz[g] = dg.lpHz;
    m.groupWidthAlgo[g] = dg.widthAlgo;
    m.eqFromHz[g] = 0.0f;
    m.eqToHz[g] = 0.0f;
    // Taken from the clamped amount, so it has to come after the loop.
    m.appliedEqOffsets[g] = m.stemAmounts[g][0];
}

juce::var loadSavedSettings(const juce::String& id, const ReferenceLibrary& library)
{
    // Factory references have no folder, and nothing but a user id may name one.
    const juce::File dir = LibraryIds::userEntryDir(id, library);
    if (dir == juce::File())
        return {};
    juce::MemoryBlock bytes;
    // Any result but ok, whatever the cause, is treated as having no saved settings.
    if (LibraryFiles::readEntryFile(dir, "settings.json", LibraryFiles::settingsCap, bytes) !=
        LibraryFiles::Read::ok)
        return {};
    // A number beyond a double's range (1e999) parses as infinity: it is left out, as the
    // library's records are made finite.
    juce::var parsed = parseJson(bytes.toString());
    return parsed.getDynamicObject() != nullptr ? EntryRecords::finiteSettings(parsed) : juce::var();
}

// The scan runs before the parser because the parser recurses on nesting. Brackets inside strings
// do not count, and escapes are tracked so that \" does not end a string early.
juce::var parseJson(const juce::String& text)
{
    constexpr int maxDepth = 64;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
    {
        const juce::juce_wchar c = *p;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            // 64 open levels pass; the 65th opening bracket gives void.
            if (++depth > maxDepth)
                return {};
        }
        else if (c == ']' || c == '}')
            --depth;
    }
    juce::var result;
    if (juce::JSON::parse(text, result).failed())
        return {};
    return result;
}
} // namespace MatchSettings
